import { useState } from 'react';
import { Folders, Trash2, X } from 'lucide-react';
import { useApp, useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { Tooltip } from '../ui/tooltip.jsx';
import { cn } from '../ui/cn.js';

// The last non-empty segment of a picked path, the whole path when it has none.
export function shareLabelOf(path) {
  const segments = String(path).split('/').filter(Boolean);
  return segments.at(-1) ?? String(path);
}

// A contact linked to another own device cannot reach a folder of this one:
// a folder is served only over the link of the device that shares it.
export const grantElsewhereText = (name) => `${name} can browse this folder once this device holds the link: your other device holds it now`;

// A granted contact: the "Shared" pill ("Waiting" while the grant waits),
// then the button that takes the grant back, named for what it does.
// `elsewhere`: the contact is linked to another own device, so the grant
// waits for this device's link.
function UserLine({ name, granted, elsewhere, onGrant, onRevoke }) {
  const waits = elsewhere ? grantElsewhereText(name) : undefined;
  return (
    <div className="py-0.5 text-xs">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate">{name}</span>
        {granted ? (
          <>
            {elsewhere ? (
              <span className="shrink-0 rounded-full bg-warning/15 px-2 py-px text-[11px] text-warning">Waiting</span>
            ) : (
              <span className="shrink-0 rounded-full bg-success/15 px-2 py-px text-[11px] text-success">Shared</span>
            )}
            <Tooltip content="Click to revoke access">
              <Button variant="outline" size="xs" aria-label={`Revoke ${name}'s access`} onClick={onRevoke}>
                Revoke
                <X aria-hidden="true" />
              </Button>
            </Tooltip>
          </>
        ) : (
          <Tooltip content={waits ?? 'Grant access'}>
            <Button variant="outline" size="xs" aria-description={waits} onClick={onGrant}>
              Grant
            </Button>
          </Tooltip>
        )}
      </div>
      {granted && elsewhere && <p className="text-[11px] text-text-subtle">{waits}</p>}
    </div>
  );
}

function UsersSection({ share, net }) {
  const { shares, contacts, peerNames } = useSession();
  const [asking, setAsking] = useState(null);
  const granted = new Set(shares.granteesOf(share.id));
  // The own identity is a contact too, but a folder is never shared with oneself.
  const accepted = contacts.getAcceptedContacts().filter((c) => c.peerId !== net.identity?.public_key);
  const ordered = [...accepted.filter((c) => granted.has(c.peerId)), ...accepted.filter((c) => !granted.has(c.peerId))];
  const nameOf = (c) => c.displayName || peerNames.displayNameOf(c.peerId);
  // A transfer under way with the peer is stopped by a revoke: ask first.
  const busy = (peerId) =>
    Array.from(net.fileTransfers.values()).some((t) => t.peerId === peerId && (t.status === 'transferring' || t.status === 'interrupted'));
  const revoke = (c) => {
    if (busy(c.peerId)) setAsking(c);
    else net.revokeShare(share.id, c.peerId);
  };
  return (
    <div className="mt-2 border-t border-border-subtle pt-2">
      <h4 className="text-[10px] tracking-wider text-text-subtle uppercase">Users</h4>
      {accepted.length === 0 && <p className="text-xs text-text-subtle">No contacts to share with yet.</p>}
      {ordered.map((c) => (
        <UserLine
          key={c.peerId}
          name={nameOf(c)}
          granted={granted.has(c.peerId)}
          elsewhere={net.linkedElsewhere.has(c.peerId)}
          onGrant={() => net.grantShare(share.id, c.peerId)}
          onRevoke={() => revoke(c)}
        />
      ))}
      {asking && (
        <div role="alertdialog" aria-label="Revoke access" className="mt-2 rounded-md border border-warning/40 p-2 text-xs">
          <p>{`A transfer with ${nameOf(asking)} is in progress. Revoking will stop it (it can resume later if you re-grant access). Revoke anyway?`}</p>
          <div className="mt-2 flex gap-1">
            <Button
              variant="destructive"
              size="xs"
              onClick={() => {
                setAsking(null);
                net.revokeShare(share.id, asking.peerId);
              }}
            >
              Revoke
            </Button>
            <Button variant="ghost" size="xs" onClick={() => setAsking(null)}>
              Cancel
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}

export const waitingCountTooltip = "Waiting for this device's link: your other device holds it now";

// How many hold a grant, and how many of them wait for this device's link.
function GrantCount({ grantees, linkedElsewhere }) {
  const waiting = grantees.filter((peerId) => linkedElsewhere.has(peerId)).length;
  const text = <span className="shrink-0 text-[11px] text-text-subtle">{`${grantees.length} shared${waiting > 0 ? `, ${waiting} waiting` : ''}`}</span>;
  return waiting > 0 ? <Tooltip content={waitingCountTooltip}>{text}</Tooltip> : text;
}

/** The sidebar's "Shared folders" tab: the user's shares and who may see each. */
export function SharedFoldersManager() {
  const { commands, log } = useApp();
  const session = useSession();
  const net = useNetwork();
  useStoreVersion(session.shares);
  useStoreVersion(session.contacts);
  const [openId, setOpenId] = useState(null);
  const list = session.shares.listShares();

  const add = async () => {
    try {
      const path = await commands.pickDirectory();
      if (typeof path !== 'string' || path === '') return;
      session.shares.addShare(path, shareLabelOf(path));
    } catch (err) {
      log.app.warn('failed to add shared folder', err);
    }
  };

  return (
    <div className="flex flex-col gap-2 p-3">
      <div className="flex items-center gap-2">
        <Folders className="size-4" aria-hidden="true" />
        <h3 className="flex-1 text-xs font-semibold">Shared folders</h3>
        <Tooltip content="Add shared folder">
          <Button variant="outline" size="sm" onClick={add}>
            Add
          </Button>
        </Tooltip>
      </div>
      {list.length === 0 && (
        <p className="text-xs text-text-subtle">No shared folders yet. Add a folder, then grant a contact access to let them browse and pull files.</p>
      )}
      {list.map((share) => {
        const open = openId === share.id;
        return (
          <div key={share.id} className={cn('rounded-md border border-border-subtle p-2', open && 'bg-surface-1')}>
            <div className="flex items-center gap-2">
              <button
                type="button"
                aria-expanded={open}
                onClick={() => setOpenId(open ? null : share.id)}
                className="flex min-w-0 flex-1 flex-col overflow-hidden text-left"
              >
                <span className="block truncate text-xs font-medium">{share.label}</span>
                <span className="block truncate text-[11px] text-text-subtle" title={share.rootPath}>
                  {share.rootPath}
                </span>
              </button>
              <GrantCount grantees={session.shares.granteesOf(share.id)} linkedElsewhere={net.linkedElsewhere} />
              <IconButton label="Remove shared folder" size="icon-xs" onClick={() => net.removeShareDir(share.id)}>
                <Trash2 />
              </IconButton>
            </div>
            {open && <UsersSection share={share} net={net} />}
          </div>
        );
      })}
    </div>
  );
}
