// The runtime adaptor comes first: no other module runs before it is there.
import './lib/runtime-adaptor.js';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
