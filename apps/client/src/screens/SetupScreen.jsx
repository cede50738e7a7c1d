import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { saysNoIdentity } from './setup-route-state.js';
import { useApp } from '../components/app/AppProvider.jsx';
import { minPasswordLength, newPasswordProblem } from '../components/identity/password-policy.js';
import { probeHealth } from '../lib/net/health.js';
import { Button } from '../components/ui/button.jsx';
import { Input } from '../components/ui/input.jsx';
import { StatusDot } from '../components/ui/status-dot.jsx';
import { focusFirstEmpty } from '../components/ui/focus-first-empty.js';
import { NewPasswordFields, NewPasswordHints } from '../components/identity/NewPassword.jsx';
import { errorText } from '../lib/platform/error-text.js';
import { loadBehindGate } from './behind-gate.js';

export const maxUsernameLength = 50;

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// The first problem of the form, in the order they are checked, or null.
export function setupProblem(username, password, confirm) {
  const name = username.trim();
  if (!name) return 'Username cannot be empty';
  if (name.length > maxUsernameLength) return `Username must be ${maxUsernameLength} characters or fewer`;
  return newPasswordProblem(password, confirm);
}

function NodeStatus({ status }) {
  if (status.kind === 'online') {
    return (
      <p className="flex items-center justify-center gap-2 text-xs text-text-subtle" data-testid="node-status">
        <StatusDot tone="success" />
        {plural(status.nodes, 'node')}, {plural(status.peers, 'peer')} online
      </p>
    );
  }
  if (status.kind === 'connecting') {
    return (
      <p className="flex items-center justify-center gap-2 text-xs text-text-subtle" data-testid="node-status">
        <StatusDot tone="warning" className="animate-pulse" />
        connecting...
      </p>
    );
  }
  return (
    <p className="flex items-center justify-center gap-2 text-xs text-text-subtle" data-testid="node-status">
      <StatusDot tone="danger" />
      offline
    </p>
  );
}

function Title() {
  return (
    <div className="text-center">
      <h1 className="font-mono text-4xl font-bold tracking-tight text-foreground">tarnwick</h1>
      <p className="mt-1 text-sm text-text-subtle">Peer to peer comms system</p>
    </div>
  );
}

const bullets = [
  'End-to-end encrypted messaging',
  'Direct peer-to-peer — no servers store your data',
  'Your username + password generate your cryptographic identity',
  'Same credentials = same identity on any device',
];

export function SetupScreen() {
  const navigate = useNavigate();
  const { commands, log, fetch, defaultServerUrl, prepareSession, openSession, closeSession } = useApp();
  const [step, setStep] = useState('landing');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState({ kind: 'connecting' });
  const form = useRef(null);
  // Changing a field takes back the error it was shown for.
  const edit = (set) => (value) => {
    set(value);
    setError(null);
  };

  useEffect(() => {
    if (step === 'form') focusFirstEmpty(form.current);
  }, [step]);

  // No identity is unlocked while this screen shows.
  useEffect(() => {
    closeSession();
  }, [closeSession]);

  // Asked once the screen has painted: the answer draws the screen again,
  // and the first frame of the application does not wait for it.
  useEffect(() => {
    let live = true;
    const probe = () =>
      probeHealth(defaultServerUrl, fetch).then(
        ({ nodes, peers }) => live && setStatus({ kind: 'online', nodes, peers }),
        (err) => {
          log.discovery.warn('Health check failed', err);
          if (live) setStatus({ kind: 'offline' });
        },
      );
    let timer;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(probe);
    });
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [defaultServerUrl, fetch, log]);

  async function submit(event) {
    event.preventDefault();
    const problem = setupProblem(username, password, confirm);
    if (problem) {
      setError(problem);
      focusFirstEmpty(form.current);
      return;
    }
    const name = username.trim();
    setBusy(true);
    setError(null);
    // Loaded beside the key derivation; waited on once the identity is there.
    const behindGate = loadBehindGate(prepareSession);
    behindGate.catch(() => {});
    try {
      await commands.setupIdentity({ username: name, password, displayName: name });
      await behindGate;
      openSession();
      // In place of this entry: Back must not lead to the setup again.
      navigate('/', { replace: true });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  if (step === 'landing') {
    return (
      <div className="flex h-full justify-center overflow-y-auto bg-background p-6">
        <div className="my-auto flex w-full max-w-md flex-col gap-6">
          <Title />
          <ul className="flex flex-col gap-2 text-sm text-foreground">
            {bullets.map((line) => (
              <li key={line} className="flex gap-2">
                <span className="text-success">•</span>
                {line}
              </li>
            ))}
          </ul>
          <Button variant="secondary" size="lg" className="w-full" onClick={() => setStep('form')}>
            Enter
          </Button>
        </div>
      </div>
    );
  }

  const disabled = busy || !username.trim() || password.length < minPasswordLength || confirm !== password;

  return (
    // Centred by its margins: in a short window the form scrolls from its top.
    <div className="flex h-full justify-center overflow-y-auto bg-background p-6">
      <form ref={form} className="my-auto flex w-full max-w-md flex-col gap-4" onSubmit={submit} noValidate>
        <Title />
        <NodeStatus status={status} />
        <div className="flex flex-col gap-2 font-mono">
          <Input
            type="text"
            placeholder="Username"
            aria-label="Username"
            maxLength={maxUsernameLength}
            autoComplete="username"
            value={username}
            onChange={(e) => edit(setUsername)(e.target.value)}
          />
          <NewPasswordFields
            password={password}
            confirm={confirm}
            onPasswordChange={edit(setPassword)}
            onConfirmChange={edit(setConfirm)}
          />
        </div>
        <NewPasswordHints password={password} confirm={confirm} />
        {error && (
          <p role="alert" className="text-sm text-destructive" data-testid="form-error">
            {error}
          </p>
        )}
        <Button type="submit" size="lg" className="w-full" disabled={disabled}>
          {busy ? 'Deriving identity...' : 'Create Identity'}
        </Button>
        <p className="text-center text-xs text-text-subtle">
          Your username and password derive your keypair. Remember them to recover your identity on any device.
        </p>
      </form>
    </div>
  );
}

// "/setup", only while there is no identity: otherwise (Back after the
// identity was made, or a stale address) on to the start-up gate in place of
// this entry. Nothing shows until the answer is in. When the gate of this
// document has just found no identity and sent the window here, its answer
// came with it: the screen shows at once, without a second question and the
// empty render before it.
export function SetupRoute() {
  const navigate = useNavigate();
  const location = useLocation();
  const { commands } = useApp();
  const [answered] = useState(() => {
    const no = saysNoIdentity(location.state);
    if (no) performance.mark('tarnwick:route');
    return no;
  });
  const [open, setOpen] = useState(answered);

  useEffect(() => {
    if (answered) return undefined;
    let live = true;
    const onward = () => {
      if (live) navigate('/', { replace: true });
    };
    commands.hasIdentity().then(
      (has) => {
        if (has) onward();
        else if (live) {
          performance.mark('tarnwick:route');
          setOpen(true);
        }
      },
      // The gate shows the failure, with its retry.
      onward,
    );
    return () => {
      live = false;
    };
  }, [answered, commands, navigate]);

  return open ? <SetupScreen /> : null;
}
