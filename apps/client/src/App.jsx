import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { TooltipProvider } from './components/ui/tooltip.jsx';
import { AppProvider } from './components/app/AppProvider.jsx';
import { StartupGate } from './screens/StartupGate.jsx';
import { MainLayout } from './screens/behind-gate.js';
import { SetupRoute } from './screens/SetupScreen.jsx';
import { UnlockRoute } from './screens/UnlockScreen.jsx';

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<StartupGate />}>
        <Route path="/" element={<MainLayout />} />
      </Route>
      <Route path="/setup" element={<SetupRoute />} />
      <Route path="/unlock" element={<UnlockRoute />} />
      {/* The window opens the shell by its file name. */}
      <Route path="/index.html" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

// `deps`: what AppProvider hands to the screens and the session.
export function App({ deps }) {
  return (
    <AppProvider deps={deps}>
      <TooltipProvider>
        <BrowserRouter>
          <AppRoutes />
        </BrowserRouter>
      </TooltipProvider>
    </AppProvider>
  );
}
