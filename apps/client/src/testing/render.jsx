import { render } from '@testing-library/react';
import { AppProvider } from '../components/app/AppProvider.jsx';
import { TooltipProvider } from '../components/ui/tooltip.jsx';
import { testDeps } from './fakes.js';

// Renders `ui` inside the app's providers over `deps` (fakes by default).
export function renderApp(ui, deps = testDeps()) {
  const result = render(
    <AppProvider deps={deps}>
      <TooltipProvider>{ui}</TooltipProvider>
    </AppProvider>,
  );
  return { ...result, deps };
}
