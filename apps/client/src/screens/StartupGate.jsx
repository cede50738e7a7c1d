import { Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { Outlet, useNavigate } from 'react-router';
import { useApp } from '../components/app/AppProvider.jsx';
import { Button } from '../components/ui/button.jsx';
import { ErrorBoundary } from '../components/app/ErrorBoundary.jsx';
import { NetworkProvider, loadBehindGate } from './behind-gate.js';
import { errorText } from '../lib/platform/error-text.js';
import { noIdentityState } from './setup-route-state.js';

// Decides from the native identity whether to set up, migrate, unlock or
// enter; the checks run strictly one after the other. The setup route takes
// the answer with the navigation.
export async function checkIdentity(commands) {
  if (!(await commands.hasIdentity())) return { to: '/setup', state: noIdentityState() };
  if (await commands.needsMigration()) return { to: '/unlock', state: { migrate: true } };
  if (!(await commands.isUnlocked())) return { to: '/unlock' };
  return { to: null };
}

export function StartupGate() {
  const navigate = useNavigate();
  const { commands, log, prepareSession, openSession, session } = useApp();
  const [phase, setPhase] = useState('loading');
  const [error, setError] = useState(null);
  const run = useRef(0);

  const check = useCallback(async () => {
    const mine = ++run.current;
    setError(null);
    setPhase('loading');
    try {
      const { to, state } = await checkIdentity(commands);
      if (mine !== run.current) return;
      if (to) {
        navigate(to, { replace: true, state });
        return;
      }
      await loadBehindGate(prepareSession);
      if (mine !== run.current) return;
      openSession();
      setPhase('ready');
    } catch (err) {
      if (mine !== run.current) return;
      log.app.error('startup identity check failed:', err);
      setError(errorText(err));
      setPhase('error');
    }
  }, [navigate, commands, log, prepareSession, openSession]);

  useEffect(() => {
    check();
    return () => {
      run.current += 1;
    };
  }, [check]);

  if (phase === 'loading') return null;
  if (phase === 'error') {
    return (
      <div className="flex h-full items-center justify-center bg-background p-6">
        <div className="flex max-w-md flex-col items-center gap-3 text-center">
          <h1 className="text-lg font-semibold text-foreground">Couldn't start tarnwick</h1>
          <p className="text-sm text-text-subtle">
            Something went wrong while starting up. Your data is safe — this is usually temporary.
          </p>
          {error && <p className="font-code text-xs break-all text-text-subtle">{error}</p>}
          <Button onClick={check}>Retry</Button>
        </div>
      </div>
    );
  }
  if (!session) return null;
  return (
    <Suspense fallback={null}>
      <NetworkProvider network={session.network}>
        <ErrorBoundary label="app">
          <Outlet />
        </ErrorBoundary>
      </NetworkProvider>
    </Suspense>
  );
}
