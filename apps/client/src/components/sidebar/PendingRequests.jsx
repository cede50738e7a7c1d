import { X } from 'lucide-react';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { Identicon } from '../peer/Identicon.jsx';
import { requestName, unreachableNote, unreachableText } from './contact-list.js';

// Requests waiting on either side. A sent request stays here until the
// contact protocol makes the peer a contact.
export function PendingRequests({ incoming, outgoing, lookupPeerName, onRespond, onCancel, unreachable = new Set() }) {
  if (incoming.length === 0 && outgoing.length === 0) return null;
  return (
    <section aria-label="Pending requests" className="mt-2 border-t border-warning/50">
      <h3 className="px-3 pt-2 pb-1 text-[10px] tracking-wider text-warning uppercase">pending requests</h3>
      {incoming.map((c) => (
        <div key={c.peerId} className="flex items-center gap-2 px-3 py-1.5 text-xs">
          <Identicon publicKey={c.peerId} size={24} />
          <span className="min-w-0 flex-1 truncate">{requestName(c, lookupPeerName)}</span>
          <Button variant="success" size="xs" onClick={() => onRespond(c.peerId, true)}>
            accept
          </Button>
          <Button variant="outline" size="xs" onClick={() => onRespond(c.peerId, false)}>
            decline
          </Button>
        </div>
      ))}
      {outgoing.map((c) => (
        <div key={c.peerId} className="flex items-center gap-2 px-3 py-1.5 text-xs">
          <Identicon publicKey={c.peerId} size={24} />
          <span className="min-w-0 flex-1 truncate text-text-subtle">{requestName(c, lookupPeerName)}</span>
          {unreachable.has(c.peerId) ? (
            <em className="shrink-0 text-warning" title={unreachableText(requestName(c, lookupPeerName))}>
              pending ({unreachableNote})
            </em>
          ) : (
            <em className="text-text-subtle">pending</em>
          )}
          <IconButton label="Cancel request" size="icon-xs" onClick={() => onCancel(c.peerId)}>
            <X />
          </IconButton>
        </div>
      ))}
    </section>
  );
}
