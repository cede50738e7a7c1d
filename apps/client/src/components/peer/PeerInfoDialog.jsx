import { useEffect, useState } from 'react';
import { Check, Copy } from 'lucide-react';
import { useSession } from '../app/AppProvider.jsx';
import { useStoreVersion } from '../app/use-store-version.js';
import { useCopy } from '../app/copy-text.js';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { Button } from '../ui/button.jsx';
import { Dialog } from '../ui/dialog.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { StatusDot } from '../ui/status-dot.jsx';
import { cn } from '../ui/cn.js';
import { Identicon } from './Identicon.jsx';
import { SafetyNumberDialog } from './SafetyNumberDialog.jsx';
import { PeerContactActions } from './PeerContactActions.jsx';
import { PeerBlockActions } from './PeerBlockActions.jsx';
import { presenceLook, shownPresence } from './peer-presence.js';
import { useDialogFocus } from './use-dialog-focus.js';

const seenDate = (seconds) => new Date(seconds * 1000).toLocaleString();

// The known-key record of the peer ({firstSeen, lastSeen}), read once per peer.
function useKnownKey(commands, peerId) {
  const [known, setKnown] = useState(null);
  useEffect(() => {
    let live = true;
    setKnown(null);
    commands.dbGetKnownKey({ peerId }).then(
      (row) => live && setKnown(row ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [commands, peerId]);
  return known && known.firstSeen != null ? known : null;
}

function PeerInfo({ peerId, peerName, connected, presence, onVerify, onClose }) {
  const { sendContactRequest, respondToContactRequest, deleteContact } = useNetwork();
  const session = useSession();
  const { contacts, blocklist } = session;
  useStoreVersion(contacts);
  useStoreVersion(blocklist);
  const dialogRef = useDialogFocus(onClose);
  const [copied, copy] = useCopy();
  const known = useKnownKey(session.commands, peerId);
  const shown = shownPresence(presence, connected);
  const look = presenceLook(shown);

  return (
    <Dialog ref={dialogRef} label="Peer info" title="Peer Info" closeLabel="Close peer info" onClose={onClose} tabIndex={-1} className="outline-none">
      <div className="flex items-center gap-3">
        <span className="relative">
          <Identicon publicKey={peerId} size={64} />
          <StatusDot size="md" tone={look.tone} className={cn('absolute -right-1 -bottom-1 ring-2 ring-card', look.pulse && 'animate-pulse')} />
        </span>
        <div className="flex min-w-0 flex-col">
          <span className="truncate text-sm font-semibold">{peerName}</span>
          <span className={cn('text-xs', look.textClass)}>{shown}</span>
        </div>
      </div>
      <div className="flex flex-col gap-1 text-xs">
        <span className="text-text-subtle">Public Key</span>
        <div className="flex items-center gap-1">
          <code className="min-w-0 flex-1 truncate">{peerId}</code>
          <IconButton label="Copy public key" size="icon-xs" onClick={() => copy(peerId)}>
            {copied ? <Check /> : <Copy />}
          </IconButton>
        </div>
        {known && (
          <>
            <span className="text-text-subtle">First seen</span>
            <span>{seenDate(known.firstSeen)}</span>
            <span className="text-text-subtle">Last seen</span>
            <span>{seenDate(known.lastSeen)}</span>
          </>
        )}
      </div>
      <div className="flex flex-col gap-1">
        <span className="text-xs text-text-subtle">Contact</span>
        <PeerContactActions
          state={contacts.getContactState(peerId)}
          name={peerName}
          onAdd={() => sendContactRequest(peerId)}
          onAccept={() => respondToContactRequest(peerId, true)}
          onDecline={() => respondToContactRequest(peerId, false)}
          onDelete={() => {
            deleteContact(peerId);
            onClose();
          }}
        />
      </div>
      <Button variant="outline" size="sm" className="w-full" onClick={onVerify}>
        Verify Safety Number
      </Button>
      <div className="border-t border-border-subtle pt-3">
        <PeerBlockActions
          blocked={blocklist.isBlocked(peerId)}
          onBlock={() => {
            blocklist.blockPeer(peerId, '');
            onClose();
          }}
          onUnblock={() => blocklist.unblockPeer(peerId)}
          onReportAndBlock={(reason) => {
            blocklist.reportPeer(peerId, reason);
            onClose();
          }}
        />
      </div>
    </Dialog>
  );
}

// One peer's key, contact state, safety number and blocking. Escape closes
// it and focus goes back where it was.
export function PeerInfoDialog({ peerId, peerName, connected, presence, localKey, onClose }) {
  const [verifying, setVerifying] = useState(false);
  if (verifying) {
    return <SafetyNumberDialog localKey={localKey} remoteKey={peerId} remoteName={peerName} onClose={() => setVerifying(false)} />;
  }
  return <PeerInfo peerId={peerId} peerName={peerName} connected={connected} presence={presence} onVerify={() => setVerifying(true)} onClose={onClose} />;
}
