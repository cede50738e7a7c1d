// The runtime adaptor comes first: no other module runs before it is there.
import { runtimeAdaptor } from './lib/native/runtime-adaptor.js';
import './styles/index.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import { applyFonts, applyTheme, getStoredTheme } from './lib/platform/theme.js';
import { startMetrics } from './lib/platform/metrics.js';
import { installTestHooks } from './lib/platform/test-hooks.js';

installTestHooks(runtimeAdaptor, window);

applyTheme(getStoredTheme());
applyFonts();
startMetrics();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
