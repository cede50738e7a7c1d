// The runtime adaptor comes first: no other module runs before it is there.
import './lib/runtime-adaptor.js';
import './styles/index.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import { applyFonts, applyTheme, getStoredTheme } from './lib/theme.js';
import { startMetrics } from './lib/metrics.js';

applyTheme(getStoredTheme());
applyFonts();
startMetrics();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
