// What the screen tests hand in: one fake network context, one fake call
// context, a session made of the real stores over scripted commands, a page
// whose visibility and focus the test sets, and a render helper that puts a
// screen inside all of it.
import { useEffect } from 'react';
import { vi } from 'vitest';
import { render } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { AppProvider, useApp } from '../components/app/AppProvider.jsx';
import { TooltipProvider } from '../components/ui/tooltip.jsx';
import { NetworkContext, defaultNetwork } from '../lib/protocol/network-context.js';
import { CallContext, defaultCall } from '../lib/calls/call-context.js';
import { createMessageStores } from '../lib/messaging/message-store.js';
import { createContactStore } from '../lib/messaging/contact-store.js';
import { createBlocklist } from '../lib/messaging/blocklist.js';
import { createCrashReports } from '../lib/messaging/crash-reports.js';
import { createNotifications } from '../lib/platform/notifications.js';
import { createSounds } from '../lib/platform/sounds.js';
import { createServerList } from '../lib/net/servers.js';
import { createPeerPresenceStore } from '../lib/net/presence.js';
import { createShareStore } from '../lib/files/share-store.js';
import { createPeerShares } from '../lib/files/peer-shares.js';
import { createSeenShares } from '../lib/files/seen-shares.js';
import { createLinkPreviews } from '../lib/previews/link-previews.js';
import { createRemoteContentSetting } from '../lib/previews/remote-content.js';
import { createClock } from '../lib/platform/clock.js';
import { createMemoryStorage } from '../lib/platform/storage.js';
import { fakeAudioClass, recordingLog, scriptedCommands, testDeps } from './fakes.js';

export const ME = 'a1'.repeat(32);
export const BOB = 'b2'.repeat(32);
export const CAROL = 'c3'.repeat(32);

export const identity = { public_key: ME, display_name: 'alice', fingerprint: 'a1a1-a1a1' };

// The record outside a provider with every operation a spy that still does
// what the default does; `overrides` replace members.
export function fakeNetwork(overrides = {}) {
  const net = { ...defaultNetwork, identity };
  for (const [name, value] of Object.entries(defaultNetwork)) {
    if (typeof value === 'function') net[name] = vi.fn(value);
  }
  return { ...net, ...overrides };
}

export function fakeCall(overrides = {}) {
  const call = { ...defaultCall };
  for (const [name, value] of Object.entries(defaultCall)) {
    if (typeof value === 'function') call[name] = vi.fn(value);
  }
  return { ...call, ...overrides };
}

// Object URLs as text: "blob:N" made, the revoked ones listed.
export function fakeObjectUrls() {
  const urls = { made: [], revoked: [] };
  return {
    urls,
    createObjectURL(blob) {
      urls.made.push(blob);
      return `blob:${urls.made.length}`;
    },
    revokeObjectURL: (url) => urls.revoked.push(url),
  };
}

/**
 * A session of real stores over scripted native commands. `answer(name,
 * args)` answers a native command (null when it returns undefined); every
 * call lands in `calls` as [native name, args].
 */
export function fakeSession({ answer = () => null, storage = createMemoryStorage() } = {}) {
  const { commands, calls } = scriptedCommands((name, args) => answer(name, args) ?? null);
  const log = recordingLog();
  const clock = createClock();
  const metrics = { count: () => {}, get: () => 0 };
  const stores = createMessageStores({ commands, clock, log, metrics, getDeviceId: () => 'this-device' });
  return {
    commands,
    calls,
    storage,
    clock,
    log,
    metrics,
    ...stores,
    contacts: createContactStore({ commands, clock, log }),
    blocklist: createBlocklist({ commands, log, clock }),
    crashReports: createCrashReports({ commands, log, clock, userAgent: 'X11; Linux x86_64' }),
    notifications: createNotifications({ commands, storage, log, document, Notification: undefined }),
    sounds: createSounds({ storage, log, Audio: fakeAudioClass(), document }),
    servers: createServerList({ storage, log, defaultServerUrl: 'wss://node.example.org' }),
    presence: createPeerPresenceStore(),
    shares: createShareStore({ commands, log, clock }),
    peerShares: createPeerShares({ objectUrls: fakeObjectUrls() }),
    seenShares: createSeenShares(storage),
    linkPreviews: createLinkPreviews({ commands, log }),
    remoteContent: createRemoteContentSetting({ storage }),
    isClosed: () => false,
    close: () => {},
  };
}

// The page's window and document as far as the screens use them: visibility,
// focus, clipboard, new windows, the narrow-window query, timers for idle work.
export function fakePage({ width = 1024, visible = true, focused = true } = {}) {
  const win = new EventTarget();
  const doc = new EventTarget();
  const queries = [];
  let state = { width, visible, focused };
  Object.assign(win, {
    innerWidth: width,
    navigator: { clipboard: { writeText: vi.fn(async () => {}) } },
    open: vi.fn(),
    matchMedia(query) {
      const q = Object.assign(new EventTarget(), { media: query, matches: state.width < 640 });
      queries.push(q);
      return q;
    },
  });
  Object.defineProperty(doc, 'visibilityState', { get: () => (state.visible ? 'visible' : 'hidden') });
  Object.assign(doc, {
    hasFocus: () => state.focused,
    body: document.body,
    createElement: (tag) => document.createElement(tag),
    execCommand: vi.fn(() => true),
  });
  return {
    window: win,
    document: doc,
    resize(next) {
      state = { ...state, width: next };
      win.innerWidth = next;
      for (const q of queries) {
        q.matches = next < 640;
        q.dispatchEvent(Object.assign(new Event('change'), { matches: q.matches }));
      }
    },
    hide() {
      state = { ...state, visible: false };
      doc.dispatchEvent(new Event('visibilitychange'));
    },
    show() {
      state = { ...state, visible: true };
      doc.dispatchEvent(new Event('visibilitychange'));
    },
    blur() {
      state = { ...state, focused: false };
      win.dispatchEvent(new Event('blur'));
    },
    focus() {
      state = { ...state, focused: true };
      win.dispatchEvent(new Event('focus'));
    },
  };
}

function OpenSession({ children }) {
  const { session, openSession } = useApp();
  useEffect(() => {
    openSession();
  }, [openSession]);
  return session ? children : null;
}

/**
 * Renders `ui` inside the app's providers with `session` open and the given
 * network and call records, under a memory router at "/" (the route
 * "/unlock" renders "unlock screen"). `rerender(network, call)` publishes new
 * records; `location()` is the router's current location.
 */
export function renderScreen(ui, { session = fakeSession(), network = fakeNetwork(), call = fakeCall(), page = fakePage(), deps: extra = {} } = {}) {
  const deps = testDeps({
    commands: session.commands,
    storage: session.storage,
    log: session.log,
    window: page.window,
    document: page.document,
    createSession: () => session,
    ...extra,
  });
  let lastLocation = null;
  function LocationProbe() {
    lastLocation = useLocation();
    return null;
  }
  const tree = (net, calls) => (
    <AppProvider deps={deps}>
      <TooltipProvider>
        <MemoryRouter initialEntries={['/']}>
          <NetworkContext.Provider value={net}>
            <CallContext.Provider value={calls}>
              <LocationProbe />
              <Routes>
                <Route path="/" element={<OpenSession>{ui}</OpenSession>} />
                <Route path="/unlock" element={<p>unlock screen</p>} />
              </Routes>
            </CallContext.Provider>
          </NetworkContext.Provider>
        </MemoryRouter>
      </TooltipProvider>
    </AppProvider>
  );
  const view = render(tree(network, call));
  const state = { network, call };
  return {
    ...view,
    session,
    page,
    deps,
    rerender(nextNetwork = state.network, nextCall = state.call) {
      state.network = nextNetwork;
      state.call = nextCall;
      view.rerender(tree(nextNetwork, nextCall));
    },
    location: () => lastLocation,
  };
}
