// What the user does on another own device, carried to a contact on the link
// this device holds. A contact on two of the user's devices is linked to one
// of them at a time (net/own-device-links.js); what the user writes on the
// other one reaches this device by change sync (new messages, edits,
// reactions) and goes out here at once, the same sealed text, so the
// contact stores it once and answers with its receipts, which change sync
// takes back to the writing device. A deletion for everyone and a read of the
// contact's messages leave nothing in the rows that says so: the device they
// were made on sends them here as "contact-relay" (net/peer-sender.js).
// Nothing goes to a contact whose key warning stands or whose link has not
// proved who is on it.
import { id8 } from '../platform/log.js';
import { isPublicKeyHex, isStringArray, maxIdList } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { makePeerSender } from '../net/peer-sender.js';
import { forgetContact } from '../net/contact-protocol.js';
import { flushUndeliveredMessages, openLink, sendOn } from './send.js';

function ownKeyOf(context) {
  return context.identityRef?.current?.public_key ?? null;
}

// The link this device holds to the peer, when what it carries may go on it.
function carrierLink(context, peerId) {
  if (context.isKeyHeld(peerId)) return null;
  return openLink(context, peerId);
}

function contactOf(record, own) {
  if (record.senderPeerId !== own || record.recipientPeerId === own) return null;
  return record.recipientPeerId;
}

/**
 * After change sync from an own device: `messages` { added, changed,
 * removed } (message-store.js refreshMessages) and `reactions` { added,
 * removed } (reaction-store.js reloadReactions), either null. The user's new
 * records to a contact go out with the rest it has no receipt for, an edit
 * of one as "message-edit", an own reaction as "message-reaction". A removed
 * row is not a deletion for everyone (the user may have deleted it for
 * themselves): that one comes as a relay.
 */
export async function carryOwnDeviceChanges(context, { messages, reactions }) {
  const own = ownKeyOf(context);
  if (!own) return;
  const { messageStore, log } = context.session;

  const fresh = new Set();
  for (const row of messages?.added ?? []) {
    const peer = contactOf(row, own);
    if (peer && carrierLink(context, peer)) fresh.add(peer);
  }
  for (const row of messages?.changed ?? []) {
    const peer = contactOf(row, own);
    // An edit made without a key stays where it was made, as it would there.
    if (!peer || !row.edited || !row.encrypted) continue;
    const conn = carrierLink(context, peer);
    if (!conn) continue;
    const edit = { type: 'message-edit', messageId: row.id, newBody: row.body, encrypted: true };
    if (sendOn(context, conn, edit, 'failed to carry message edit')) log.webrtc.info(`carried an edit of another device to ${id8(peer)}...`);
  }
  for (const [list, action] of [
    [reactions?.added ?? [], 'add'],
    [reactions?.removed ?? [], 'remove'],
  ]) {
    for (const { messageId, emoji, peerId } of list) {
      if (peerId !== own) continue;
      const target = messageStore.getMessage(messageId);
      if (!target) continue;
      const peer = target.senderPeerId === own ? target.recipientPeerId : target.senderPeerId;
      if (peer === own) continue;
      const conn = carrierLink(context, peer);
      if (conn) sendOn(context, conn, { type: 'message-reaction', messageId, emoji, action }, 'failed to carry reaction');
    }
  }
  // The marks of what goes out (sent here, then the contact's receipts) are
  // written through the message store, whose push takes them back to the
  // writing device.
  for (const peer of fresh) await flushUndeliveredMessages(context, peer);
}

// "contact-relay" { peerId, message } from an own device: a message for the
// contact that device has no link to. "message-read" goes out when this
// device holds the link (the messages were read there: the count here is
// cleared too); "message-deleted" joins this device's delete outbox, which
// sends it now or at its next link to the contact, and so does
// "contact-delete" (the user deleted the contact for both there). Ids of
// records that are held here and are not the user's to that contact are
// left out.
export function handleContactRelayMessage(context, key, message) {
  const { log, metrics, messageStore, unreadCounts, deleteOutbox } = context.session;
  const own = context.localPeerId;
  const { peerId } = message;
  const inner = message.message;
  const ids = inner?.messageIds;
  if (!isSelfKey(key) || !own || !isPublicKeyHex(peerId) || peerId === own || !isStringArray(ids, maxIdList)) {
    log.webrtc.warn(`rejected contact-relay from ${id8(key)}`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  const sendContext = context.sendContext?.();
  if (!sendContext) return;
  if (inner.type === 'message-read') {
    unreadCounts.clearUnread(peerId);
    const theirs = ids.filter((id) => {
      const record = messageStore.getMessage(id);
      return record && record.senderPeerId === peerId && record.recipientPeerId === own;
    });
    const conn = carrierLink(sendContext, peerId);
    if (conn && theirs.length > 0) sendOn(sendContext, conn, { type: 'message-read', messageIds: theirs }, 'failed to carry read receipts');
    return;
  }
  if (inner.type === 'contact-delete') {
    // The user deleted the contact for both there: the deletion goes from
    // here, with the link this device holds, or at its next one. The contact
    // ends here too, at once: the request it may send as soon as it hears
    // must meet no contact, not one whose removal is still on its way by
    // change sync.
    forgetContact(context.session, own, peerId);
    deleteOutbox.queueContactDeletion(peerId);
    if (deleteOutbox.flushDeleteOutbox(peerId, makePeerSender(sendContext, peerId))) log.sync.info(`carried a contact deletion of another device to ${id8(peerId)}...`);
    return;
  }
  if (inner.type === 'message-deleted') {
    for (const id of ids) {
      const record = messageStore.getMessage(id);
      if (record && (record.senderPeerId !== own || record.recipientPeerId !== peerId)) continue;
      deleteOutbox.queueMessageDeletion(peerId, id);
    }
    deleteOutbox.flushDeleteOutbox(peerId, makePeerSender(sendContext, peerId));
    return;
  }
  log.webrtc.warn(`rejected contact-relay of ${String(inner?.type).slice(0, 32)} from ${id8(key)}`);
  metrics.count('webrtc.rejected', 1);
}
