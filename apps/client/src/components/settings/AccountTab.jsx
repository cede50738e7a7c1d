import { useEffect, useRef, useState } from 'react';
import { useApp, useSession } from '../app/AppProvider.jsx';
import { useCopy } from '../app/copy-text.js';
import { useStoreVersion } from '../app/use-store-version.js';
import { Button } from '../ui/button.jsx';
import { Input } from '../ui/input.jsx';
import { NewPasswordHints } from '../identity/NewPassword.jsx';
import { PasswordField } from '../identity/PasswordField.jsx';
import { minPasswordLength, passwordProblem } from '../identity/password-policy.js';
import { maxDisplayNameChars } from '../../lib/net/limits.js';
import { declinedRequestsKey } from '../../lib/net/contact-protocol.js';
import { errorText } from '../../lib/platform/error-text.js';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { SettingsSection } from './SettingsSection.jsx';

const savedMs = 2000;

// The start-up gate then finds what the identity operation left: the new
// identity unlocked, or none at all.
export function reloadPage(win) {
  win.location?.reload();
}

function IdentitySection({ publicKey }) {
  const [copied, copy] = useCopy();
  return (
    <SettingsSection title="Identity">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs" title={publicKey} data-testid="own-peer-id">
          {publicKey}
        </span>
        <Button variant="outline" size="xs" onClick={() => copy(publicKey)}>
          {copied ? 'Copied' : 'Copy'}
        </Button>
      </div>
    </SettingsSection>
  );
}

function DisplayNameSection({ identity }) {
  const { updateDisplayName } = useNetwork();
  const [name, setName] = useState(identity?.display_name ?? '');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(false);
  const timer = useRef(null);
  // Filled again only when the identity's name changes, never over typing.
  const current = identity?.display_name ?? '';
  useEffect(() => setName(current), [current, identity?.public_key]);
  useEffect(() => () => clearTimeout(timer.current), []);

  async function save() {
    const trimmed = name.trim();
    if (!trimmed) return setError('Name cannot be empty');
    if (trimmed.length > maxDisplayNameChars) return setError(`Name must be ${maxDisplayNameChars} characters or fewer`);
    setError(null);
    setBusy(true);
    try {
      await updateDisplayName(trimmed);
      setSaved(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setSaved(false), savedMs);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <SettingsSection title="Display Name">
      <div className="flex gap-2">
        <Input aria-label="Display name" placeholder="Display name" maxLength={maxDisplayNameChars} value={name} onChange={(e) => setName(e.target.value)} />
        <Button variant="secondary" size="sm" disabled={busy} onClick={save}>
          {busy ? '...' : 'Save'}
        </Button>
      </div>
      {error && <p className="text-xs text-danger">{error}</p>}
      {saved && <p className="text-xs text-success">Saved</p>}
    </SettingsSection>
  );
}

export function RotateIdentitySection() {
  const { commands, log, window: win } = useApp();
  const { broadcastKeyRotation } = useNetwork();
  const [open, setOpen] = useState(false);
  const [fields, setFields] = useState({ current: '', username: '', password: '', confirm: '' });
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const field = (key) => (value) => setFields((f) => ({ ...f, [key]: value }));

  async function rotate() {
    const { current, username, password, confirm } = fields;
    const problem = !current
      ? 'Current password is required'
      : !username.trim()
        ? 'New username is required'
        : (passwordProblem(password) ?? (confirm !== password ? 'Passwords do not match' : null));
    if (problem) return setError(problem);
    setBusy(true);
    setError(null);
    let rotated;
    try {
      rotated = await commands.rotateIdentity({ currentPassword: current, newUsername: username.trim(), newPassword: password });
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
      return;
    }
    // The notices reach the peers before the reload closes the links; the
    // rotation is done either way, so the page reloads whatever happened.
    try {
      await broadcastKeyRotation(rotated.old_public_key, rotated.new_public_key, rotated.signature);
    } catch (err) {
      log.crypto.warn('rotation notice failed:', err);
    }
    reloadPage(win);
  }

  if (!open) {
    return (
      <SettingsSection title="Rotate Identity">
        <p className="text-xs text-text-subtle">Generate a new keypair for a compromised device. Connected peers will be notified of the rotation.</p>
        <div>
          <Button variant="destructive" size="sm" onClick={() => setOpen(true)}>
            Rotate keypair
          </Button>
        </div>
      </SettingsSection>
    );
  }
  return (
    <SettingsSection title="Rotate Identity">
      <PasswordField label="Current password" autoComplete="current-password" value={fields.current} onChange={field('current')} />
      <Input aria-label="New username" placeholder="New username" autoComplete="username" value={fields.username} onChange={(e) => field('username')(e.target.value)} />
      <PasswordField
        label="New password"
        placeholder={`New password (min ${minPasswordLength} characters)`}
        autoComplete="new-password"
        value={fields.password}
        onChange={field('password')}
      />
      <PasswordField label="Confirm new password" autoComplete="new-password" value={fields.confirm} onChange={field('confirm')} />
      <NewPasswordHints password={fields.password} confirm={fields.confirm} />
      {error && <p className="text-xs text-danger">{error}</p>}
      <div className="flex gap-2">
        <Button variant="destructive" size="xs" disabled={busy} onClick={rotate}>
          {busy ? 'Rotating...' : 'Confirm rotation'}
        </Button>
        <Button variant="outline" size="xs" onClick={() => setOpen(false)}>
          Cancel
        </Button>
      </div>
    </SettingsSection>
  );
}

function BlockedUsersSection() {
  const { blocklist } = useSession();
  useStoreVersion(blocklist);
  const blocked = blocklist.getBlockedPeers();
  return (
    <SettingsSection title="Blocked users">
      {blocked.length === 0 ? (
        <p className="text-xs text-text-subtle">No blocked users. Block or report a peer from their info panel (tap their name in a chat).</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {blocked.map((peer) => (
            <li key={peer.peerId} className="flex items-center gap-2">
              <div className="min-w-0 flex-1">
                <p className="font-mono text-xs">{peer.peerId.slice(0, 16)}…</p>
                {peer.reason && <p className="text-xs text-text-subtle">Reported: {peer.reason}</p>}
              </div>
              <Button variant="outline" size="xs" onClick={() => blocklist.unblockPeer(peer.peerId)}>
                Unblock
              </Button>
            </li>
          ))}
        </ul>
      )}
    </SettingsSection>
  );
}

function ResetIdentitySection() {
  const { commands, storage, window: win } = useApp();
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState(null);

  async function reset() {
    try {
      await commands.resetIdentity();
    } catch (err) {
      setError(errorText(err));
      return;
    }
    // The declines were the old identity's answers; whoever is set up next
    // hears every request again.
    storage.remove(declinedRequestsKey);
    reloadPage(win);
  }

  return (
    <div className="flex flex-col gap-2">
      <p className="text-sm font-medium">Reset Identity</p>
      {!confirming ? (
        <div>
          <Button variant="destructive" size="sm" onClick={() => setConfirming(true)}>
            Reset identity
          </Button>
        </div>
      ) : (
        <>
          <p className="text-xs text-text-subtle">
            Delete your identity and return to setup. You can re-enter the same username and password to get the same keypair back.
          </p>
          <div className="flex gap-2">
            <Button variant="destructive" size="sm" onClick={reset}>
              Confirm reset
            </Button>
            <Button variant="outline" size="sm" onClick={() => setConfirming(false)}>
              Cancel
            </Button>
          </div>
        </>
      )}
      {error && <p className="text-xs text-danger">{error}</p>}
    </div>
  );
}

export function AccountTab() {
  const { identity } = useNetwork();
  return (
    <>
      <IdentitySection publicKey={identity?.public_key ?? ''} />
      <DisplayNameSection identity={identity} />
      <RotateIdentitySection />
      <BlockedUsersSection />
      <SettingsSection title="Danger Zone" danger>
        <ResetIdentitySection />
      </SettingsSection>
    </>
  );
}
