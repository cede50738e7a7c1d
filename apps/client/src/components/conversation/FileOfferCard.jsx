import { File } from 'lucide-react';
import { Button } from '../ui/button.jsx';
import { cn } from '../ui/cn.js';
import { formatBytes, formatTime } from '../messages/format.js';
import { TransferProgress } from './TransferProgress.jsx';
import { ImageFilePreview } from './ImageFilePreview.jsx';
import { SavedFileLine } from './SavedFileLine.jsx';
import { isImageFileName, parseFileOffer } from './event-text.js';
import { transferWith } from '../../lib/files/transfer-rules.js';

/**
 * A "file-offer" record with its transfer. `peerId`: the conversation's
 * peer, whose transfer of the record's file id alone is the card's (a
 * peer's record may name the id of another peer's transfer); `own`: the
 * record is the user's;
 * `selfChat`: the conversation with oneself; `offers` and `transfers` are the
 * network context's; `host` the page's host pieces ({inWebView,
 * convertFileSrc}); `openWindow`(address) opens a new window;
 * `offeredElsewhere`: the peer is linked to another own device, where its
 * offers arrive and are accepted.
 */
export const acceptElsewhereText = 'Accept it on your other device: it holds the link';

// What the card's first line says after its author: a file the user's pull
// from a shared folder asked for says so on both sides.
function offerHeading(offer, { own, selfChat, peerName }) {
  const sent = own || selfChat;
  if (!offer.pulled) return sent ? 'sent a file:' : 'offers a file:';
  if (!sent) return 'sends the file you asked for from a shared folder:';
  return `sent the file ${selfChat ? 'you' : peerName} asked for from a shared folder:`;
}

export function FileOfferCard({ record, peerId, own, selfChat, ownName, peerName, offers, transfers, onAccept, onResend, onSendAgain, offeredElsewhere = false, host, openWindow, log }) {
  const author = own ? 'you' : selfChat ? ownName || 'you' : peerName;
  if (record.unopened) {
    return (
      <div id={`msg-${record.id}`} className="mx-3 my-1 rounded-md border border-border-subtle px-3 py-2 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring/50">
        <div className="flex items-center gap-1.5 text-text-subtle">
          <span className="text-[10px]">{formatTime(record.timestamp)}</span>
          <span className="text-foreground">{author}</span>
          <span className="italic">{record.body}</span>
        </div>
      </div>
    );
  }
  const offer = parseFileOffer(record.body);
  if (!offer) {
    log.file.warn('failed to parse file-offer body');
    return null;
  }
  const transfer = transferWith(transfers, peerId, offer.fileId);
  const pendingOffer = !transfer && !own && offers.some((o) => o.fileId === offer.fileId && o.fromPeerId === peerId);
  const acceptElsewhere = !transfer && !own && !selfChat && !pendingOffer && offeredElsewhere;

  let progress = null;
  if (transfer?.status === 'pending' && own) {
    progress = <p className="text-[11px] text-text-subtle">Waiting for {peerName} to accept…</p>;
  } else if (transfer) {
    const retry = transfer.direction === 'send' && transfer.savedPath ? () => onResend(transfer.savedPath) : undefined;
    const again = transfer.direction === 'send' && !transfer.savedPath ? onSendAgain : undefined;
    progress = <TransferProgress transfer={transfer} onRetry={retry} onSendAgain={again} peerName={peerName} />;
  }
  const preview =
    host.inWebView && transfer?.status === 'complete' && transfer.savedPath && isImageFileName(offer.fileName) ? (
      <ImageFilePreview savedPath={transfer.savedPath} convertFileSrc={host.convertFileSrc} openWindow={openWindow} />
    ) : null;

  return (
    <div id={`msg-${record.id}`} className={cn(
        'mx-3 my-1 rounded-md border border-border-subtle px-3 py-2 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring/50',
        pendingOffer && 'bg-primary/10',
      )}>
      <div className="flex items-center gap-1.5 text-text-subtle">
        <span className="text-[10px]">{formatTime(record.timestamp)}</span>
        <span className="text-foreground">{author}</span>
        {offerHeading(offer, { own, selfChat, peerName })}
      </div>
      <div className="mt-1 flex items-center gap-2">
        <File className="size-4 text-text-subtle" aria-hidden="true" />
        <span className="min-w-0 truncate font-medium">{offer.fileName}</span>
        <span className="text-text-subtle">{formatBytes(offer.fileSize)}</span>
        {pendingOffer && (
          <Button size="xs" onClick={() => onAccept(offer.fileId)}>
            Accept file
          </Button>
        )}
      </div>
      {acceptElsewhere && <p className="mt-1 text-[11px] text-text-subtle">{acceptElsewhereText}</p>}
      {progress && <div className="mt-1">{progress}</div>}
      <SavedFileLine transfer={transfer} />
      {preview}
    </div>
  );
}
