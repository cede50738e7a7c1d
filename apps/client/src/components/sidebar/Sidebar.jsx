import { useCallback, useState } from 'react';
import { useNavigate } from 'react-router';
import { Check, Copy, Folders, Info, Lock, PanelLeftClose, Phone, Settings, UserPlus, Users } from 'lucide-react';
import { useApp, useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { useIsMobile } from '../app/use-page.js';
import { useCopy } from '../app/copy-text.js';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { useCall } from '../../lib/calls/call-context.js';
import { callPartyName, callPeerOf, isRingingIncoming } from '../../lib/calls/call-peer.js';
import { appVersion } from '../../lib/platform/config.js';
import { VersionBadge } from '../ui/badge.jsx';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { StatusDot } from '../ui/status-dot.jsx';
import { cn } from '../ui/cn.js';
import { Identicon } from '../peer/Identicon.jsx';
import { AddContactForm } from './AddContactForm.jsx';
import { ContactRow } from './ContactRow.jsx';
import { PendingRequests } from './PendingRequests.jsx';
import { SharedFoldersManager } from '../shares/SharedFoldersManager.jsx';
import {
  contactRowName,
  contactsBadge,
  nodePeerCount,
  orderContacts,
  peerCountText,
  tabLabel,
} from './contact-list.js';
import { stripScheme } from '../globe/globe-data.js';

function NodeLine({ onShowGlobe }) {
  const { connected, connectedServerUrl, hopping, topology } = useNetwork();
  if (!connected) {
    return (
      <div className="flex items-center gap-2 px-3 py-1.5 text-xs text-text-subtle">
        <StatusDot tone="neutral" className={cn(hopping && 'animate-pulse')} />
        {hopping ? 'connecting…' : 'offline'}
      </div>
    );
  }
  return (
    <button
      type="button"
      title="View network globe"
      onClick={onShowGlobe}
      className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-xs text-text-subtle hover:bg-surface-2"
    >
      <StatusDot tone={hopping ? 'warning' : 'success'} className={cn(hopping && 'animate-pulse')} />
      <span className="min-w-0 flex-1 truncate">{stripScheme(connectedServerUrl ?? '')}</span>
      <span className="shrink-0">{peerCountText(nodePeerCount(topology, connectedServerUrl))}</span>
    </button>
  );
}

function EmptyState({ publicKey }) {
  const [copied, copy] = useCopy();
  return (
    <div className="mx-3 my-2 flex flex-col gap-2 rounded-md border border-border-subtle p-3 text-xs">
      <span className="text-text-subtle">Your Peer ID:</span>
      <div className="flex items-center gap-1">
        <code className="min-w-0 flex-1 truncate font-mono">{publicKey.slice(0, 16)}...</code>
        <IconButton label="Copy full peer ID" size="icon-xs" onClick={() => copy(publicKey)}>
          {copied ? <Check /> : <Copy />}
        </IconButton>
      </div>
      {copied && (
        <span className="flex items-center gap-1 text-success">
          <Check className="size-3" /> Peer ID copied!
        </span>
      )}
      <span className="text-text-subtle">Share this with friends to connect</span>
    </div>
  );
}

function TabButton({ label, icon: Icon, active, count, tone, onClick }) {
  return (
    <button
      type="button"
      aria-label={tabLabel(label, count)}
      aria-current={active ? 'page' : undefined}
      title={label}
      onClick={onClick}
      className={cn(
        'relative flex size-8 items-center justify-center rounded-md hover:bg-surface-2',
        active ? 'text-primary' : 'text-text-subtle',
      )}
    >
      <Icon className="size-4" aria-hidden="true" />
      {count > 0 && (
        <span
          aria-hidden="true"
          className={cn(
            'absolute -top-0.5 -right-0.5 min-w-4 rounded-full px-1 text-[9px] leading-4 font-semibold',
            tone === 'warning' ? 'bg-warning text-status-warning-foreground' : 'bg-primary text-primary-foreground',
          )}
        >
          {count}
        </span>
      )}
    </button>
  );
}

function IdentityStrip({ identity, onLock }) {
  const [copied, copy] = useCopy();
  return (
    <div className="flex items-center gap-1 border-t border-sidebar-border px-2 py-1.5">
      <button
        type="button"
        title={copied ? 'Copied!' : 'Copy peer ID'}
        aria-label={copied ? 'Peer ID copied!' : undefined}
        onClick={() => copy(identity.public_key)}
        className="flex min-w-0 flex-1 items-center gap-2 rounded-md px-1 py-1 text-left text-xs hover:bg-surface-2"
      >
        <Identicon publicKey={identity.public_key} size={20} />
        {copied ? (
          <span role="status" className="flex items-center gap-1 truncate text-success">
            <Check className="size-3" aria-hidden="true" /> Copied!
          </span>
        ) : (
          <span className="truncate">
            {identity.display_name} · {identity.fingerprint}
          </span>
        )}
      </button>
      <IconButton label="Lock" size="icon-xs" onClick={onLock}>
        <Lock />
      </IconButton>
    </div>
  );
}

// A call this side takes part in, where the sidebar hides it (a narrow
// window, where the sidebar covers the conversation, or another
// conversation open): what it is, and the way back to it.
function CallBar({ call, name, onBack }) {
  const text = call.state === 'active' ? `In a call with ${name}` : `Calling ${name}…`;
  return (
    <div role="status" aria-label="Call under way" className="flex items-center gap-2 border-b border-success/40 bg-success/15 px-3 py-1.5 text-xs">
      <Phone className="size-3.5 shrink-0 text-success" aria-hidden="true" />
      <span className="min-w-0 flex-1 truncate">{text}</span>
      <Button variant="outline" size="xs" onClick={onBack}>
        Back to the call
      </Button>
    </div>
  );
}

export const lockEndsCallText = (name) => `Locking ends your call with ${name}.`;

// Locking while a call is on ends it: the user is asked first.
function LockDuringCall({ name, onLock, onCancel }) {
  return (
    <div role="alertdialog" aria-label="Lock during a call" className="flex flex-col gap-1.5 border-t border-warning/40 bg-warning/10 px-3 py-2 text-xs">
      <p>{lockEndsCallText(name)}</p>
      <div className="flex gap-1">
        <Button variant="destructive" size="xs" onClick={onLock}>
          End the call and lock
        </Button>
        <Button variant="ghost" size="xs" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

/**
 * The sidebar: node line, contacts and requests, tabs, identity and lock.
 * `selectedPeerId` marks a row; `onSelectPeer`(peerId) opens a conversation;
 * `onShowGlobe`, `onToggleSidebar`, `onToggleAbout` and `onToggleSettings` are
 * the layout's actions, `aboutOpen` and `settingsOpen` its flags.
 */
export function Sidebar({ selectedPeerId, onSelectPeer, onShowGlobe, onToggleSidebar, aboutOpen, onToggleAbout, settingsOpen, onToggleSettings }) {
  const { commands, log } = useApp();
  const navigate = useNavigate();
  const net = useNetwork();
  const { activeCall, endCall } = useCall();
  const mobile = useIsMobile();
  const { contacts, unreadCounts, messageStore, peerNames, presence } = useSession();
  useStoreVersion(contacts);
  useStoreVersion(messageStore);
  useStoreVersion(peerNames);
  useStoreVersion(presence);
  useStoreVersion(unreadCounts);
  const [tab, setTab] = useState('contacts');
  const [panel, setPanel] = useState('none');
  const [askLock, setAskLock] = useState(false);

  const { identity, peers } = net;
  const ownKey = identity?.public_key ?? null;
  const unread = unreadCounts.getUnreadCounts();
  const incoming = contacts.getIncomingRequests();
  const outgoing = contacts.getOutgoingRequests();
  const ringingPeerId = isRingingIncoming(activeCall) ? callPeerOf(activeCall, ownKey) : null;
  const accepted = orderContacts(contacts.getAcceptedContacts(), {
    ringingPeerId,
    lastMessageTime: (peerId) => (ownKey ? messageStore.lastMessageTime(ownKey, peerId) : 0),
  });
  const badge = contactsBadge(incoming.length, unread);
  const callPeer = callPeerOf(activeCall, ownKey);
  const callName = callPeer
    ? callPartyName(activeCall, contactRowName(contacts.getContact(callPeer) ?? { peerId: callPeer, displayName: '' }, { identity, peers, lookupPeerName: peerNames.lookupPeerName }), identity)
    : '';
  const callHidden = callPeer !== null && !isRingingIncoming(activeCall) && (mobile || selectedPeerId !== callPeer);

  const chooseTab = (next) => {
    setTab(next);
    setPanel('none');
  };

  const select = useCallback(
    (peerId) => {
      unreadCounts.clearUnread(peerId);
      onSelectPeer(peerId);
    },
    [unreadCounts, onSelectPeer],
  );

  const lock = async () => {
    setAskLock(false);
    if (activeCall) endCall();
    try {
      await commands.lockIdentity();
    } catch (err) {
      log.app.error('lock failed', err);
    }
    navigate('/unlock', { replace: true });
  };

  let body;
  if (panel === 'add-contact') {
    body = <AddContactForm onClose={() => setPanel('none')} />;
  } else if (tab === 'shares') {
    body = <SharedFoldersManager />;
  } else {
    body = (
      <>
        <button
          type="button"
          onClick={() => setPanel('add-contact')}
          className="flex w-full items-center gap-2 px-3 py-2 text-left text-xs text-text-subtle hover:bg-surface-2 hover:text-foreground"
        >
          <UserPlus className="size-4" aria-hidden="true" /> Add contact
        </button>
        {accepted.length > 0 && (
          <section aria-label="Contacts">
            <h3 className="px-3 pt-2 pb-1 text-[10px] tracking-wider text-text-subtle uppercase">contacts</h3>
            {accepted.map((contact) => {
              const self = contact.peerId === ownKey;
              return (
                <ContactRow
                  key={contact.peerId}
                  peerId={contact.peerId}
                  name={contactRowName(contact, { identity, peers, lookupPeerName: peerNames.lookupPeerName })}
                  self={self}
                  presence={self ? 'online' : net.getPeerPresence(contact.peerId)}
                  unreachable={!self && net.unreachablePeerIds.has(contact.peerId)}
                  bot={presence.isBotPeer(contact.peerId)}
                  ringing={contact.peerId === ringingPeerId}
                  unread={unread.get(contact.peerId) ?? 0}
                  selected={contact.peerId === selectedPeerId}
                  onSelect={select}
                />
              );
            })}
          </section>
        )}
        {/* The own row is always there: the card waits for a first other contact. */}
        {!accepted.some((c) => c.peerId !== ownKey) && identity && <EmptyState publicKey={identity.public_key} />}
        <PendingRequests
          incoming={incoming}
          outgoing={outgoing}
          lookupPeerName={peerNames.lookupPeerName}
          onRespond={net.respondToContactRequest}
          onCancel={net.cancelContactRequest}
          unreachable={net.unreachablePeerIds}
        />
      </>
    );
  }

  return (
    <div className="flex h-full w-full flex-col bg-sidebar font-mono text-sidebar-foreground">
      <div className="flex items-center gap-2 border-b border-sidebar-border px-3 py-2">
        <span className="flex flex-1 items-center gap-1.5 text-xs font-semibold">
          <span className="tracking-wider uppercase">tarnwick</span> <VersionBadge version={appVersion} />
        </span>
        <IconButton label="Collapse sidebar" size="icon-xs" onClick={onToggleSidebar}>
          <PanelLeftClose />
        </IconButton>
      </div>
      <NodeLine onShowGlobe={onShowGlobe} />
      {callHidden && <CallBar call={activeCall} name={callName} onBack={() => select(callPeer)} />}
      <div className="min-h-0 flex-1 overflow-y-auto">{body}</div>
      <nav aria-label="Sidebar" className="flex items-center gap-1 border-t border-sidebar-border px-2 py-1">
        <TabButton label="Contacts" icon={Users} active={tab === 'contacts'} count={badge.count} tone={badge.tone} onClick={() => chooseTab('contacts')} />
        <TabButton label="Shared folders" icon={Folders} active={tab === 'shares'} count={0} onClick={() => chooseTab('shares')} />
        <span className="flex-1" />
        <IconButton label="About" size="icon-xs" aria-current={aboutOpen ? 'page' : undefined} className={cn(aboutOpen && 'text-primary')} onClick={onToggleAbout}>
          <Info />
        </IconButton>
        <IconButton label="Settings" size="icon-xs" aria-current={settingsOpen ? 'page' : undefined} className={cn(settingsOpen && 'text-primary')} onClick={onToggleSettings}>
          <Settings />
        </IconButton>
      </nav>
      {askLock && activeCall && <LockDuringCall name={callName} onLock={lock} onCancel={() => setAskLock(false)} />}
      {identity && <IdentityStrip identity={identity} onLock={() => (activeCall ? setAskLock(true) : lock())} />}
    </div>
  );
}
