// The app's dependencies and its one open session, for every screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { createCrashReports } from '../../lib/messaging/crash-reports.js';
import { createUpdates } from '../../lib/platform/updates.js';

const AppContext = createContext(null);

// `deps`: { commands, storage, theme, clock, log, fetch, defaultServerUrl, window,
// document, Audio, Notification, userAgent, host, the network's platform
// objects (see createSession) and onSessionOpened(session)? }, made once by
// the entry (or a test); `host` is what the desktop host offers the page
// beyond commands ({ inWebView, onDragDropEvent, convertFileSrc }). A test may
// hand in its own `createSession` and `updates`.
//
// The session's code (the network and the stores of an unlocked identity) is
// loaded on first use, so that the setup and unlock screens paint without
// it: `prepareSession()` resolves once it is there, and `openSession()` needs
// it (a `createSession` handed in is there at once).
export function AppProvider({ deps, children }) {
  const [session, setSession] = useState(null);
  const open = useRef(null);
  const sessionFactory = useRef(deps.createSession ?? null);

  const prepareSession = useCallback(async () => {
    sessionFactory.current ??= (await import('../../lib/session.js')).createSession;
  }, []);

  // The setup and unlock screens run without a session; their crash reports
  // are written through this one.
  const outsideCrashReports = useMemo(() => createCrashReports(deps), [deps]);
  // One update state for the application, across sessions.
  const updates = useMemo(() => deps.updates ?? createUpdates(deps), [deps]);

  // The session of the unlocked identity: the open one, or a new one.
  const openSession = useCallback(() => {
    if (!open.current) {
      if (!sessionFactory.current) throw new Error('openSession() before prepareSession()');
      open.current = sessionFactory.current(deps);
      deps.onSessionOpened?.(open.current);
      setSession(open.current);
    }
    return open.current;
  }, [deps]);

  const closeSession = useCallback(() => {
    open.current?.close();
    open.current = null;
    setSession(null);
  }, []);

  useEffect(() => () => {
    open.current?.close();
    open.current = null;
  }, []);

  const value = useMemo(
    () => ({ ...deps, updates, session, prepareSession, openSession, closeSession, crashReports: session?.crashReports ?? outsideCrashReports }),
    [deps, updates, session, prepareSession, openSession, closeSession, outsideCrashReports],
  );
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

// The app's dependencies, the session controls and the crash reports in use.
export function useApp() {
  const app = useContext(AppContext);
  if (!app) throw new Error('useApp() outside <AppProvider>');
  return app;
}

// The open session; only screens behind the start-up gate have one.
export function useSession() {
  const { session } = useApp();
  if (!session) throw new Error('useSession() without an open session');
  return session;
}
