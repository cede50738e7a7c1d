import { useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useApp } from '../components/app/AppProvider.jsx';
import { createServerList } from '../lib/net/servers.js';
import { knownServersTopology } from '../components/globe/globe-data.js';
import { Button } from '../components/ui/button.jsx';
import { Input } from '../components/ui/input.jsx';
import { NetworkGlobe } from '../components/globe/NetworkGlobe.jsx';
import { PasswordField } from '../components/identity/PasswordField.jsx';
import { NewPasswordFields, NewPasswordHints } from '../components/identity/NewPassword.jsx';
import { newPasswordProblem } from '../components/identity/password-policy.js';
import { focusFirstEmpty } from '../components/ui/focus-first-empty.js';
import { loadBehindGate } from './behind-gate.js';

export function unlockIntro(needsMigration, askUsername) {
  if (needsMigration) return "Set a password to encrypt your identity key. You'll need this password each time you launch.";
  if (askUsername) return 'Enter your username and password. Same credentials on any device = same identity.';
  return 'Enter your password to unlock your identity.';
}

const noop = () => {};

// Whose identity the screen unlocks: "{name} · {short id}", either alone
// when the profile names only one, or null.
export function unlockedIdentityText(stored) {
  const parts = [stored?.display_name, stored?.fingerprint].filter((v) => typeof v === 'string' && v !== '');
  return parts.length > 0 ? parts.join(' · ') : null;
}

export function UnlockScreen({ needsMigration = false }) {
  const navigate = useNavigate();
  const { commands, storage, log, defaultServerUrl, prepareSession, openSession, closeSession } = useApp();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [askUsername, setAskUsername] = useState(false);
  const [owner, setOwner] = useState(null);
  const topology = useMemo(
    () => knownServersTopology(createServerList({ storage, log, defaultServerUrl }).getKnownServers()),
    [storage, log, defaultServerUrl],
  );
  const nodeCount = topology.servers.length;
  const form = useRef(null);
  // Changing a field takes back the error it was shown for.
  const edit = (set) => (value) => {
    set(value);
    setError(null);
  };

  // Again once the user name field appears above the password.
  useEffect(() => {
    focusFirstEmpty(form.current);
  }, [askUsername]);

  // No identity is unlocked while this screen shows.
  useEffect(() => {
    closeSession();
  }, [closeSession]);

  useEffect(() => {
    let live = true;
    commands.hasStoredUsername().then(
      (stored) => live && setAskUsername(stored === false),
      () => {},
    );
    commands.getStoredIdentity().then(
      (stored) => live && setOwner(unlockedIdentityText(stored)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [commands]);

  // The first problem of the form before anything is sent, or null. A
  // migration sets the password the key is kept under from now on: it is
  // asked twice, under the rules of the setup.
  function problem(name) {
    if (askUsername && !name) return 'Username cannot be empty';
    if (needsMigration) return newPasswordProblem(password, confirm);
    if (!password) return 'Password cannot be empty';
    return null;
  }

  async function submit(event) {
    event.preventDefault();
    const name = username.trim();
    const refused = problem(name);
    if (refused) {
      setError(refused);
      focusFirstEmpty(form.current);
      return;
    }
    setBusy(true);
    setError(null);
    // Loaded beside the key derivation; waited on once the identity is there.
    const behindGate = loadBehindGate(prepareSession);
    behindGate.catch(() => {});
    try {
      const args = { password, username: askUsername ? name : null };
      await (needsMigration ? commands.migrateIdentity(args) : commands.unlockIdentity(args));
      await behindGate;
      openSession();
      // Replaced, not pushed: Back must not lead to the lock screen of an
      // identity that is unlocked.
      navigate('/', { replace: true });
    } catch (err) {
      log.app.warn('unlock failed', err);
      setError(askUsername ? 'Wrong username or password' : 'Wrong password');
    } finally {
      setBusy(false);
    }
  }

  const idle = needsMigration ? 'Encrypt & Unlock' : 'Unlock';
  const working = needsMigration ? 'Encrypting...' : 'Unlocking...';

  return (
    <div className="relative h-full w-full overflow-hidden bg-background">
      <div className="absolute inset-0 isolate z-0">
        <NetworkGlobe topology={topology} localPeerId="" onSelectPeer={noop} onSelectNode={noop} autoRotate />
      </div>
      {/* Plain CSS: the utility gradients interpolate "in oklab", which this web view cannot parse. */}
      <div
        className="pointer-events-none absolute inset-0"
        style={{ background: 'linear-gradient(to top, var(--background) 0%, transparent 55%)' }}
      />
      {/* Centred by its margins: in a short window the form scrolls from its top. */}
      <div className="relative z-10 flex h-full justify-center overflow-y-auto p-6">
        <form
          ref={form}
          onSubmit={submit}
          noValidate
          className="my-auto flex w-full max-w-sm flex-col gap-4 rounded-lg border border-border-subtle bg-surface-1/70 p-6 shadow-lg backdrop-blur"
        >
          <div className="text-center">
            <h1 className="font-mono text-3xl font-bold tracking-tight text-foreground">tarnwick</h1>
            {owner && (
              <p className="mt-2 truncate font-mono text-sm font-semibold text-foreground" data-testid="unlock-owner" title={owner}>
                {owner}
              </p>
            )}
            <p className="mt-2 text-sm text-text-subtle" data-testid="unlock-intro">
              {unlockIntro(needsMigration, askUsername)}
            </p>
          </div>
          <div className="flex flex-col gap-2">
            {askUsername && (
              <Input
                type="text"
                placeholder="Username"
                aria-label="Username"
                autoComplete="username"
                value={username}
                onChange={(e) => edit(setUsername)(e.target.value)}
              />
            )}
            {needsMigration ? (
              <>
                <NewPasswordFields
                  password={password}
                  confirm={confirm}
                  onPasswordChange={edit(setPassword)}
                  onConfirmChange={edit(setConfirm)}
                />
                <NewPasswordHints password={password} confirm={confirm} />
              </>
            ) : (
              <PasswordField label="Password" autoComplete="current-password" value={password} onChange={edit(setPassword)} />
            )}
            {error && (
              <p role="alert" className="text-sm text-destructive" data-testid="form-error">
                {error}
              </p>
            )}
          </div>
          <Button type="submit" size="lg" className="w-full" disabled={busy}>
            {busy ? working : idle}
          </Button>
          <p className="text-center text-xs text-text-subtle" data-testid="known-nodes">
            {nodeCount} known {nodeCount === 1 ? 'node' : 'nodes'}
          </p>
        </form>
      </div>
    </div>
  );
}

// "/unlock": the migration form exactly when the gate asked for it.
export function UnlockRoute() {
  const location = useLocation();
  return <UnlockScreen needsMigration={location.state?.migrate === true} />;
}
