import { render } from '@testing-library/react';
import { AppProvider } from '../components/app/AppProvider.jsx';
import { TooltipProvider } from '../components/ui/tooltip.jsx';
import { createSession } from '../lib/session.js';
import { testDeps } from './fakes.js';

// Renders `ui` inside the app's providers over `deps` (fakes by default), with
// the session's code at hand (the app loads it on first use) unless `deps`
// names its own `createSession`, or none; `rerender` keeps them.
export function renderApp(ui, deps = testDeps()) {
  if (!('createSession' in deps)) deps.createSession = createSession;
  function Providers({ children }) {
    return (
      <AppProvider deps={deps}>
        <TooltipProvider>{children}</TooltipProvider>
      </AppProvider>
    );
  }
  return { ...render(ui, { wrapper: Providers }), deps };
}
