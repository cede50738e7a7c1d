import { memo, useState } from 'react';
import { Bot, Eraser, FolderOpen, MessageSquare, Phone, Search, UserMinus } from 'lucide-react';
import { Badge, VersionBadge } from '../ui/badge.jsx';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { StatusDot } from '../ui/status-dot.jsx';
import { Tooltip } from '../ui/tooltip.jsx';
import { Identicon } from '../peer/Identicon.jsx';
import { deleteContactQuestion } from '../peer/PeerContactActions.jsx';
import { ViewHeader } from '../layout/ViewHeader.jsx';

// Why "Audio call" cannot start: the peer (or, in the own conversation,
// every other own device) is not linked; or the peer is linked to another
// own device, where the call rings from.
export function callUnavailableText(peerName, own, elsewhere = false) {
  if (own) return 'No other device of yours is online to call';
  if (elsewhere) return `Call ${peerName} from your other device: it holds the link`;
  return `${peerName} is offline — a call can start once they are online`;
}

export const encryptedTooltip = 'End-to-end encrypted — X25519 key exchange, ChaCha20-Poly1305. Only you and this peer can read these messages.';

function EncryptedLabel() {
  return (
    <span className="group relative">
      <Tooltip content={encryptedTooltip}>
        <span tabIndex={0} className="rounded-sm text-[10px] text-success outline-none">
          encrypted
        </span>
      </Tooltip>
      <span
        role="note"
        className="invisible absolute top-full left-0 z-40 mt-1 w-64 rounded-md border border-border-subtle bg-popover p-2 text-[11px] text-popover-foreground shadow-md group-hover:visible"
      >
        <strong className="block">End-to-end encrypted</strong>
        <span className="block">X25519 key exchange · ChaCha20-Poly1305 AEAD</span>
        <span className="block text-text-subtle">Only you and this peer can read these messages.</span>
      </span>
    </span>
  );
}

// Asks before a destructive action: the button gives way to "question", "yes", "no".
function Confirm({ open, question, onYes, onNo, yes = 'yes', no = 'no', children }) {
  if (!open) return children;
  return (
    <span role="group" aria-label={question} className="flex items-center gap-1 text-xs">
      {question}
      <Button variant="destructive" size="xs" onClick={onYes}>
        {yes}
      </Button>
      <Button variant="ghost" size="xs" onClick={onNo}>
        {no}
      </Button>
    </span>
  );
}

/**
 * The conversation's header. `state`: what it shows ({peerId, peerName,
 * connected, unreachable (online at the node, no link reaches it),
 * linkedElsewhere (linked to another own device and not to this one),
 * ownDevices (for the own conversation: the other own devices linked, else
 * null), bot, encrypted, version, contactState, callIdle,
 * callsOffered, hasShares, browsing, sidebarOpen}); `actions`: what its
 * buttons do.
 */
export const ChatHeader = memo(function ChatHeader({ state, actions, confirmClear, setConfirmClear }) {
  const [confirmDelete, setConfirmDelete] = useState(false);
  const { peerId, peerName, connected, contactState } = state;
  const own = state.ownDevices !== null && state.ownDevices !== undefined;
  const outgoing = contactState?.status === 'pending' && contactState.direction === 'outgoing';
  return (
    <ViewHeader
      className="font-mono"
      sidebarOpen={state.sidebarOpen}
      onToggleSidebar={actions.toggleSidebar}
      closeLabel="Close conversation"
      onClose={actions.close}
    >
      <button type="button" aria-label={`View peer info for ${peerName}`} onClick={actions.openPeerInfo} className="relative shrink-0 rounded-md">
        <Identicon publicKey={peerId} size={24} />
        <StatusDot tone={connected || own || state.linkedElsewhere ? 'success' : 'warning'} className="absolute -right-0.5 -bottom-0.5 ring-2 ring-background" />
      </button>
      {/* The name keeps its whole width while it fits the row; the marks
          after it move to a second line rather than squeeze it, and it is
          cut only when it alone is wider than the row. */}
      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-2 gap-y-0.5">
        <h1 className="max-w-full min-w-0 truncate text-sm font-semibold">{peerName}</h1>
        {state.bot && <Bot className="size-4 shrink-0 text-text-subtle" role="img" aria-label="Bot" />}
        {state.encrypted && <EncryptedLabel />}
        {state.version && (
          <Tooltip content="Peer's app version">
            <VersionBadge version={state.version} className="max-sm:hidden" />
          </Tooltip>
        )}
        {own && (
          <Badge variant="outline" className="max-sm:hidden">
            {state.ownDevices === 0 ? 'THIS DEVICE' : `${state.ownDevices} OTHER DEVICE${state.ownDevices === 1 ? '' : 'S'} ONLINE`}
          </Badge>
        )}
        {!connected && !own && state.linkedElsewhere && (
          <Tooltip content={`${peerName} is linked to your other device: what you write here goes through it`}>
            <Badge variant="outline" className="max-sm:hidden">
              VIA YOUR OTHER DEVICE
            </Badge>
          </Tooltip>
        )}
        {!connected && !own && !state.linkedElsewhere && (
          <Badge variant="outline" className={state.unreachable ? 'text-warning max-sm:hidden' : 'max-sm:hidden'}>
            {state.unreachable ? 'UNREACHABLE' : 'OFFLINE'}
          </Badge>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-0.5">
        {connected && state.callIdle && !contactState && (
          <Button variant="outline" size="xs" onClick={actions.addContact}>
            Add contact
          </Button>
        )}
        {connected && state.callIdle && outgoing && <span className="px-1 text-xs text-text-subtle">requested</span>}
        {state.callIdle && state.callsOffered && (
          <IconButton label="Audio call" onClick={actions.startCall}>
            <Phone />
          </IconButton>
        )}
        {state.callIdle && !state.callsOffered && state.callWaits && (
          // Stays in its place, unavailable, and says why. Not disabled: a
          // disabled button gets no hover, so its tooltip would never show.
          <IconButton
            label="Audio call"
            tooltip={callUnavailableText(peerName, own, state.linkedElsewhere)}
            aria-disabled="true"
            aria-description={callUnavailableText(peerName, own, state.linkedElsewhere)}
            className="cursor-not-allowed opacity-50 hover:bg-transparent"
            onClick={(event) => event.preventDefault()}
          >
            <Phone />
          </IconButton>
        )}
        {state.hasShares && (
          <IconButton label={state.browsing ? 'Back to chat' : `Browse ${peerName}'s shared folders`} onClick={actions.toggleBrowser}>
            {state.browsing ? <MessageSquare /> : <FolderOpen />}
          </IconButton>
        )}
        <IconButton label="Search messages" onClick={actions.toggleSearch}>
          <Search />
        </IconButton>
        <Confirm open={confirmClear} question="delete?" onYes={actions.clearChat} onNo={() => setConfirmClear(false)}>
          <IconButton label="Clear chat" onClick={() => setConfirmClear(true)}>
            <Eraser />
          </IconButton>
        </Confirm>
        {contactState?.status === 'accepted' && (
          <Confirm
            open={confirmDelete}
            question={deleteContactQuestion(peerName)}
            yes="Delete for both"
            no="Keep"
            onYes={() => {
              setConfirmDelete(false);
              actions.deleteContact();
            }}
            onNo={() => setConfirmDelete(false)}
          >
            <IconButton label="Delete contact" onClick={() => setConfirmDelete(true)}>
              <UserMinus />
            </IconButton>
          </Confirm>
        )}
      </div>
    </ViewHeader>
  );
});
