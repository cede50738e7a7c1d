import { useCallback, useEffect, useRef, useState } from 'react';
import { Check, Copy, Loader2, Paperclip, Phone, RefreshCw, Trash2 } from 'lucide-react';
import { useApp, useSession } from '../app/AppProvider.jsx';
import { copiedMs, copyText } from '../app/copy-text.js';
import { useStoreVersion } from '../app/use-store-version.js';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { formatBytes, formatDayLabel } from '../messages/format.js';
import { errorText } from '../../lib/platform/error-text.js';
import { SettingsSection } from './SettingsSection.jsx';

const count = (n) => Number(n ?? 0).toLocaleString();

// The share of encrypted messages as a whole percentage; 0 without messages.
export function encryptedShare(encrypted, total) {
  return total > 0 ? Math.round((encrypted / total) * 100) : 0;
}

function Tile({ value, label }) {
  return (
    <div className="flex flex-col rounded-md border border-border-subtle p-3">
      <span className="text-lg font-semibold">{value}</span>
      <span className="text-xs text-text-subtle">{label}</span>
    </div>
  );
}

function Card({ title, rows }) {
  return (
    <div role="group" aria-label={title} className="flex flex-col gap-1 rounded-md border border-border-subtle p-3">
      <p className="text-xs font-semibold">{title}</p>
      {rows.map(([label, value, Mark]) => (
        <div key={label} className="flex items-center justify-between gap-2 text-xs">
          <span className="flex items-center gap-1 text-text-subtle">
            {Mark && <Mark className="size-3" aria-hidden="true" />}
            {label}
          </span>
          <span className="font-mono">{value}</span>
        </div>
      ))}
    </div>
  );
}

// `version`: a change reads the statistics again (after a clearing).
export function DataStatsPanel({ version = 0 }) {
  const { commands } = useApp();
  const [stats, setStats] = useState(null);
  const [error, setError] = useState(null);
  const [loading, setLoading] = useState(true);

  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      const got = await commands.dbGetDataStats();
      if (!got || typeof got !== 'object') throw new Error('no statistics returned');
      setStats(got);
      setError(null);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setLoading(false);
    }
  }, [commands]);
  useEffect(() => {
    refresh();
  }, [refresh, version]);

  if (!stats && loading) {
    return (
      <p className="flex items-center text-xs text-text-subtle">
        <Loader2 className="size-3 animate-spin" aria-hidden="true" /> Reading local data…
      </p>
    );
  }
  if (!stats && error) return <p className="text-xs text-danger">Couldn't read data stats: {error}</p>;
  const s = stats;
  const cards = [
    [
      'Messages',
      [
        ['Text messages', count(s.textMessages)],
        ['File transfers', count(s.fileOffers), Paperclip],
        ['Call events', count(s.callEvents), Phone],
        ['Folder-share events', count(s.shareEvents)],
        ['Encrypted at rest', `${count(s.encryptedMessages)} (${encryptedShare(s.encryptedMessages, s.totalMessages)}%)`],
      ],
    ],
    [
      'People & keys',
      [
        ['Contacts', count(s.contacts)],
        ['Known keys (identities seen)', count(s.knownKeys)],
      ],
    ],
    s.groups > 0 || s.groupMembers > 0
      ? [
          'Groups',
          [
            ['Groups', count(s.groups)],
            ['Group members', count(s.groupMembers)],
            ['Group keys', count(s.groupKeys)],
          ],
        ]
      : null,
    [
      'Shared folders',
      [
        ['Folders you share', count(s.shares)],
        ['Access grants', count(s.shareGrants)],
      ],
    ],
    [
      'Activity',
      [
        ['Reactions', count(s.reactions)],
        ['Deleted-message tombstones', count(s.deletedTombstones), Trash2],
      ],
    ],
    [
      'System',
      [
        ['Database size', formatBytes(s.dbBytes)],
        ['Schema version', `v${s.schemaVersion}`],
        ['App settings', count(s.appSettings)],
        ['Crash reports', count(s.crashReports)],
      ],
    ],
  ].filter(Boolean);
  return (
    <div className="flex flex-col gap-3" data-testid="data-stats">
      <div className="flex items-center gap-2">
        <p className="flex-1 text-xs text-text-subtle">Everything stored on this device. Nodes never keep your data, so this is the complete picture.</p>
        <IconButton label="Refresh data stats" size="icon-xs" disabled={loading} onClick={refresh}>
          <RefreshCw />
        </IconButton>
      </div>
      <div className="grid grid-cols-3 gap-2">
        <Tile value={count(s.totalMessages)} label="messages stored" />
        <Tile value={formatBytes(s.dbBytes)} label="on-disk database" />
        <Tile value={s.oldestMessageTs ? formatDayLabel(s.oldestMessageTs) : '—'} label="first activity" />
      </div>
      <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
        {cards.map(([title, rows]) => (
          <Card key={title} title={title} rows={rows} />
        ))}
      </div>
    </div>
  );
}

export function DiagnosticsSection() {
  const { window: win, document: doc } = useApp();
  const { crashReports } = useSession();
  useStoreVersion(crashReports);
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => {
    crashReports.loadCrashReports();
    return () => clearTimeout(timer.current);
  }, [crashReports]);
  const reports = crashReports.getCrashReports().length;

  async function copy() {
    try {
      await copyText(crashReports.buildDiagnostics(), { clipboard: win.navigator?.clipboard, document: doc });
    } catch {
      return; // a refused clipboard write is ignored
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), copiedMs);
  }

  return (
    <SettingsSection title="Diagnostics">
      <p className="text-xs text-text-subtle">
        Crash reports are stored <strong>only on your device</strong> and are <strong>never sent automatically</strong>. If you hit a problem,
        copy them and share with support — the copy is scrubbed of keys, paths, and any message content.
      </p>
      <div className="flex items-center gap-3">
        <Button variant="outline" size="sm" onClick={copy}>
          {copied ? <Check /> : <Copy />}
          {copied ? 'Copied' : 'Copy diagnostics'}
        </Button>
        <span className="text-xs text-text-subtle" data-testid="crash-report-count">
          {reports} report{reports === 1 ? '' : 's'}
        </span>
      </div>
    </SettingsSection>
  );
}

// Where each clearing reaches. Messages are one history across the own
// devices (their deletions sync), so clearing them here clears them there
// too; a contact's copy of a conversation is its own. The pinned keys are
// this device's alone.
export const messagesClearReach = 'Your other devices clear theirs too when they next sync with this one; your contacts keep their copies.';
export const keysClearReach = 'For this device only.';

function ClearGroup({ title, action, warning, reach, run, onError }) {
  const [confirming, setConfirming] = useState(false);
  async function confirm() {
    onError(null);
    try {
      await run();
      setConfirming(false);
    } catch (err) {
      // The confirmation stays open beside the failure.
      onError(errorText(err));
    }
  }
  return (
    <div className="flex flex-col gap-2">
      <p className="text-sm font-medium">{title}</p>
      <p className="text-xs text-text-subtle" data-testid="clear-reach">
        {reach}
      </p>
      {confirming ? (
        <>
          <p className="text-xs text-text-subtle">{warning}</p>
          <div className="flex gap-2">
            <Button variant="destructive" size="sm" onClick={confirm}>
              Confirm
            </Button>
            <Button variant="outline" size="sm" onClick={() => setConfirming(false)}>
              Cancel
            </Button>
          </div>
        </>
      ) : (
        <div>
          <Button variant="destructive" size="sm" onClick={() => setConfirming(true)}>
            {action}
          </Button>
        </div>
      )}
    </div>
  );
}

// `onCleared`() after either clearing succeeded.
function ManageDataSection({ onCleared }) {
  const { commands } = useApp();
  const { messageStore } = useSession();
  const [error, setError] = useState(null);
  return (
    <SettingsSection title="Manage data" danger>
      <ClearGroup
        title="Clear messages"
        action="Delete all messages"
        warning="Permanently delete all chat history."
        reach={messagesClearReach}
        run={async () => {
          await messageStore.clearAllMessages();
          onCleared();
        }}
        onError={setError}
      />
      <ClearGroup
        title="Clear known keys"
        action="Delete all known keys"
        warning="Remove all TOFU-pinned peer keys. Keys will be re-pinned on next connection."
        reach={keysClearReach}
        run={async () => {
          await commands.dbClearKnownKeys();
          onCleared();
        }}
        onError={setError}
      />
      {error && (
        <p role="alert" className="text-xs text-danger">
          {error}
        </p>
      )}
    </SettingsSection>
  );
}

export function DataTab() {
  const [version, setVersion] = useState(0);
  return (
    <>
      <section aria-label="Statistics">
        <DataStatsPanel version={version} />
      </section>
      <DiagnosticsSection />
      <ManageDataSection onCleared={() => setVersion((v) => v + 1)} />
    </>
  );
}
