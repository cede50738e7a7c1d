import { Fragment, useMemo, useRef } from 'react';
import { ArrowDown, FolderOpen, Phone, Video } from 'lucide-react';
import { IconButton } from '../ui/icon-button.jsx';
import { MessageRow } from '../messages/MessageRow.jsx';
import { formatBytes, formatDayLabel, formatTime } from '../messages/format.js';
import { SystemEventRow } from './SystemEventRow.jsx';
import { FileOfferCard } from './FileOfferCard.jsx';
import { TransferProgress } from './TransferProgress.jsx';
import { SavedFileLine } from './SavedFileLine.jsx';
import { callEventText, shareEventText } from './event-text.js';
import { useMessageKeys } from './use-message-keys.js';
import { statusOverLinks } from '../../lib/messaging/message-status.js';
import { lowerBound } from '../../lib/messaging/message-records.js';

const dayOf = (ms) => new Date(ms).toDateString();

// The status as the row tells it: a note to self is not sent to a peer but
// kept for the own devices; to a contact, it is told as the links to the
// contact stand; a queued message to a peer whose key warning stands waits
// for the user, not for the link.
function shownStatus(status, { selfChat, keyHeld, linked, linkedElsewhere }) {
  if (selfChat) return status === 'sent' ? 'saved' : status;
  const shown = statusOverLinks(status, { linked, linkedElsewhere });
  if (keyHeld && shown === 'queued') return 'held';
  return shown;
}

function sameReactions(a, b) {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((emoji) => b[emoji] && a[emoji].length === b[emoji].length && a[emoji].every((p, i) => p === b[emoji][i]));
}

// The reactions of a message as one object that stays the same while they
// do, so that unchanged rows are not drawn again.
function useStableReactions(reactionStore, reactionVersion) {
  const cache = useRef(new Map());
  return useMemo(() => {
    const seen = cache.current;
    return (id, record) => {
      const now = reactionStore.getReactions(id, record);
      const before = seen.get(id);
      if (!now) {
        seen.delete(id);
        return null;
      }
      if (before && sameReactions(before, now)) return before;
      seen.set(id, now);
      return now;
    };
  }, [reactionStore, reactionVersion]); // a new version may change any message's reactions
}

/**
 * The rows of the virtual window between their spacers, the transfers without
 * an offer record and the "Scroll to bottom" button. `rows` carries what every
 * row needs: the view's peer and own identity, the stores, the editing ids and
 * the stable row callbacks.
 */
export function MessageList({ scroll, win, display, rows, files }) {
  const { messageStore, reactionStore, reactionVersion, ownKey, ownName, peerId, peerName, handlers, log } = rows;
  const reactionsOf = useStableReactions(reactionStore, reactionVersion);
  useMessageKeys(scroll.listRef);
  // The list is in id order: a quoted record is found by halving it, not
  // through a map of the whole conversation made anew with every message.
  const shownRecord = (id) => {
    const at = lowerBound(display, id);
    return display[at]?.id === id ? display[at] : null;
  };

  // The whole conversation is looked through only while a transfer with the
  // peer runs.
  const orphanTransfers = useMemo(() => {
    const withPeer = Array.from(files.transfers.values()).filter((t) => t.peerId === peerId);
    if (withPeer.length === 0) return withPeer;
    const offerBodies = display.filter((r) => r.messageType === 'file-offer').map((r) => r.body);
    return withPeer.filter((t) => !offerBodies.some((body) => body.includes(t.fileId)));
  }, [display, files.transfers, peerId]);

  // A message in the user's name that a contact gave back is shown as the
  // contact's copy.
  const restoredFromName = (record) => {
    if (!record.restoredFrom || record.senderPeerId !== ownKey) return null;
    return record.restoredFrom === peerId ? peerName || record.restoredFrom.slice(0, 8) : record.restoredFrom.slice(0, 8);
  };

  const rowOf = (record) => {
    if (record.unopened && (record.messageType === 'call-event' || record.messageType === 'share-event')) {
      const icon = record.messageType === 'call-event' ? Phone : FolderOpen;
      return <SystemEventRow id={record.id} icon={icon} text={record.body} time={formatTime(record.timestamp)} />;
    }
    if (record.messageType === 'call-event') {
      const event = callEventText(record.body);
      if (!event) return null;
      const time = formatTime(record.timestamp);
      return <SystemEventRow id={record.id} icon={event.video ? Video : Phone} text={event.text} time={time} tone={event.danger ? 'danger' : 'default'} />;
    }
    if (record.messageType === 'share-event') {
      const text = shareEventText(record.body, peerName);
      return text && <SystemEventRow id={record.id} icon={FolderOpen} text={text} time={formatTime(record.timestamp)} />;
    }
    if (record.messageType === 'file-offer') {
      return (
        <FileOfferCard
          record={record}
          peerId={peerId}
          own={messageStore.isOwnMessage(record, ownKey, true)}
          selfChat={peerId === ownKey}
          ownName={ownName}
          peerName={peerName}
          offers={files.offers}
          transfers={files.transfers}
          onAccept={files.accept}
          onResend={files.resend}
          onSendAgain={files.sendAgain}
          offeredElsewhere={files.offeredElsewhere}
          host={files.host}
          openWindow={files.openWindow}
          log={log}
        />
      );
    }
    const isOwn = messageStore.isOwnMessage(record, ownKey);
    const quoted = record.replyTo ? shownRecord(record.replyTo) : null;
    const own = ownName || 'you';
    return (
      <MessageRow
        msg={record}
        isOwn={isOwn}
        senderDisplayName={isOwn || record.senderPeerId === record.recipientPeerId ? own : record.senderName}
        restoredFromName={restoredFromName(record)}
        localPeerId={ownKey}
        status={shownStatus(messageStore.getMessageStatus(record, ownKey), {
          selfChat: peerId === ownKey,
          keyHeld: rows.keyHeld,
          linked: rows.linked,
          linkedElsewhere: rows.linkedElsewhere,
        })}
        quoted={quoted}
        quotedLabel={quoted ? (quoted.senderPeerId === ownKey ? ownName : quoted.senderName) : undefined}
        editingId={rows.editingId}
        editInput={rows.editInput}
        emojiPickerFor={rows.emojiPickerFor}
        deleteMenuFor={rows.deleteMenuFor}
        msgReactions={reactionsOf(record.id, record)}
        {...handlers}
      />
    );
  };

  const visible = [];
  for (let i = win.startIndex; i < win.endIndex; i += 1) {
    const record = display[i];
    const day = dayOf(record.timestamp);
    const separator = i === 0 || dayOf(display[i - 1].timestamp) !== day;
    visible.push(
      <Fragment key={record.id}>
        {separator && (
          <div role="separator" className="py-2 text-center text-[10px] tracking-wider text-text-subtle">
            {formatDayLabel(record.timestamp)}
          </div>
        )}
        {rowOf(record)}
      </Fragment>,
    );
  }

  return (
    <div className="relative min-h-0 flex-1">
      <div ref={scroll.containerRef} data-testid="message-scroll" className="h-full overflow-y-auto">
        <div ref={scroll.listRef} className="py-2">
          {display.length === 0 ? (
            <p className="p-6 text-center font-mono text-xs text-text-subtle">No messages yet. Say something.</p>
          ) : (
            <>
              {win.topPad > 0 && <div aria-hidden="true" style={{ height: win.topPad }} />}
              {visible}
              {win.bottomPad > 0 && <div aria-hidden="true" style={{ height: win.bottomPad }} />}
            </>
          )}
          {orphanTransfers.map((t) => (
            <div key={t.fileId} className="mx-3 my-1 flex flex-col gap-1 rounded-md border border-border-subtle px-3 py-2 text-xs">
              <span>
                <span className="text-text-subtle">{t.direction === 'send' ? 'sending' : 'receiving'}</span> {t.fileName}{' '}
                <span className="text-text-subtle">{formatBytes(t.fileSize)}</span>
              </span>
              <TransferProgress transfer={t} peerName={peerName} onSendAgain={t.direction === 'send' && !t.savedPath ? files.sendAgain : undefined} />
              <SavedFileLine transfer={t} />
            </div>
          ))}
        </div>
      </div>
      {scroll.showScrollDown && (
        <div className="absolute right-4 bottom-3">
          <IconButton label="Scroll to bottom" variant="secondary" size="icon" onClick={scroll.scrollToBottom}>
            <ArrowDown />
          </IconButton>
        </div>
      )}
    </div>
  );
}
