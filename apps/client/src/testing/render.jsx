import { render } from '@testing-library/react';
import { AppProvider } from '../components/app/AppProvider.jsx';
import { TooltipProvider } from '../components/ui/tooltip.jsx';
import { testDeps } from './fakes.js';

// Renders `ui` inside the app's providers over `deps` (fakes by default);
// `rerender` keeps them.
export function renderApp(ui, deps = testDeps()) {
  function Providers({ children }) {
    return (
      <AppProvider deps={deps}>
        <TooltipProvider>{children}</TooltipProvider>
      </AppProvider>
    );
  }
  return { ...render(ui, { wrapper: Providers }), deps };
}
