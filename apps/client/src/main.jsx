// The runtime adaptor comes first: no other module runs before it is there.
import { runtimeAdaptor } from './lib/native/runtime-adaptor.js';
import './styles/index.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import { commands } from './lib/native/commands.js';
import { createClock } from './lib/platform/clock.js';
import { createLog } from './lib/platform/log.js';
import { createStorage } from './lib/platform/storage.js';
import { createTheme } from './lib/platform/theme.js';
import { defaultServerUrl } from './lib/platform/config.js';
import { exposeForTests, installTestHooks } from './lib/platform/test-hooks.js';

// The start-up's steps on the page's timeline (bench/startup.mjs reads them):
// here the bundle's modules have run; "tarnwick:route" follows when the
// first screen's route is decided.
performance.mark('tarnwick:script');

// The networking modules for the end-to-end tests, in a chunk of their own
// that a normal run never loads.
const testHooks = installTestHooks(runtimeAdaptor, window);
if (testHooks) {
  import('./lib/net/test-exposure.js').then(({ netModules }) => exposeForTests(window, 'net', netModules));
}

function pageStorage() {
  try {
    return window.localStorage;
  } catch {
    return undefined; // refused: every read gives null
  }
}

// The page's own objects, made once; everything below receives them.
const storage = createStorage(pageStorage());
const theme = createTheme({ storage, root: document.documentElement });
theme.applyTheme(theme.getStoredTheme());
theme.applyFonts();
const deps = {
  commands,
  storage,
  theme,
  clock: createClock(),
  log: createLog({ storage, console }),
  fetch: (...args) => window.fetch(...args),
  defaultServerUrl,
  window,
  document,
  Audio: window.Audio,
  Notification: window.Notification,
  userAgent: navigator.userAgent,
  host: {
    inWebView: runtimeAdaptor.hasBridge,
    onDragDropEvent: runtimeAdaptor.window.onDragDropEvent,
    convertFileSrc: runtimeAdaptor.files.convertFileSrc,
  },
  WebSocket: window.WebSocket,
  RTCPeerConnection: window.RTCPeerConnection,
  mediaDevices: navigator.mediaDevices,
  MediaStream: window.MediaStream,
  listen: runtimeAdaptor.event.listen,
  geolocation: navigator.geolocation,
  randomUUID: () => crypto.randomUUID(),
  requestIdleCallback: window.requestIdleCallback ? (fn) => window.requestIdleCallback(fn) : undefined,
  // The tests reach the open session's network record, the contact store
  // and the message, reaction, unread and name stores.
  onSessionOpened: testHooks
    ? (session) =>
        exposeForTests(window, 'network', {
          session,
          context: () => session.network.getContext(),
          contacts: session.contacts,
          run: () => session.network.currentRun(),
          messageStore: session.messageStore,
          reactionStore: session.reactionStore,
          unreadCounts: session.unreadCounts,
          peerNames: session.peerNames,
        })
    : undefined,
};


createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App deps={deps} />
  </StrictMode>,
);
