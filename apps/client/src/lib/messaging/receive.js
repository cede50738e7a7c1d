// Receive side of chat: records, receipts, reactions, edits and deletions,
// each checked field by field before it reaches the message store.
// Each handler gets (context, peer, message); peer is the attributed sender:
// the remote peer id, or the own peer id for a message from an own device.
//
// The node names the sender of every signal, so a connection claiming a
// contact's id proves nothing by itself. From a peer whose X25519 key is
// pinned, chat records and edits are taken only when sealed and opening with
// that key: only the holder of the key's secret can make such a body.
import {
  editSeenKey,
  isDisplayName,
  isNonEmptyString,
  isPublicKeyHex,
  isStringArray,
  maxDeviceIdChars,
  maxIdList,
  maxReceivedBodyChars,
} from '../net/limits.js';
import { pushSyncNotice } from '../net/sync-push.js';
import { fitsMessageStore, messageKindOf, withinArrivalBounds } from '../native/store-schema.js';
import { conversationKey } from './message-records.js';
import { id8 } from '../platform/log.js';

export const maxEmojiChars = 32;

// A record is taken only as the store takes it, whole (see fitsMessageStore):
// one shown and acknowledged that the store then refuses would be gone after
// a restart while its sender holds a receipt.
export function isValidChatRecord(record) {
  return (
    typeof record === 'object' &&
    record !== null &&
    isNonEmptyString(record.id) &&
    isNonEmptyString(record.senderPeerId) &&
    typeof record.senderName === 'string' &&
    isNonEmptyString(record.recipientPeerId) &&
    typeof record.body === 'string' &&
    record.body.length <= maxReceivedBodyChars &&
    typeof record.timestamp === 'number' &&
    (record.senderDeviceId === undefined ||
      (typeof record.senderDeviceId === 'string' && record.senderDeviceId.length <= maxDeviceIdChars)) &&
    fitsMessageStore(record)
  );
}

function reject(context, text) {
  context.session.log.webrtc.warn(text);
  context.session.metrics.count('webrtc.rejected', 1);
}

function fromOwnDevice(context, peer) {
  return context.localPeerId !== null && peer === context.localPeerId;
}

// The key the peer's bodies must open with: its pinned X25519 key, none for
// the user's own devices and for a peer not pinned yet.
function pinnedKeyOf(context, peer) {
  if (fromOwnDevice(context, peer)) return null;
  const key = context.peerX25519Ref.get(peer);
  return isPublicKeyHex(key) ? key : null;
}

// The plaintext of a sealed body from a pinned peer; null (after a warning
// and a count) when the body is plain or does not open.
async function openSealed(context, peer, key, encrypted, body, what) {
  if (encrypted !== true) {
    reject(context, `rejected ${what} from ${id8(peer)}... — plain body from a peer whose key is pinned`);
    return null;
  }
  try {
    return await context.session.commands.decryptFromPeer({ remoteX25519PublicHex: key, remotePeerId: peer, ciphertextHex: body });
  } catch {
    reject(context, `rejected ${what} from ${id8(peer)}... — does not open with the pinned key`);
    return null;
  }
}

// Started without waiting; `plaintext` is the opened body when the check
// above already opened it.
function notifyMessage(context, record, plaintext) {
  const { notifications, commands, log } = context.session;
  const title = record.senderName;
  if (!record.encrypted) {
    notifications.notifyMessage(title, record.body);
    return;
  }
  if (plaintext !== null) {
    notifications.notifyMessage(title, plaintext);
    return;
  }
  const key = context.peerX25519Ref.get(record.senderPeerId);
  if (!key) {
    notifications.notifyMessage(title, 'New encrypted message');
    return;
  }
  commands
    .decryptFromPeer({ remoteX25519PublicHex: key, remotePeerId: record.senderPeerId, ciphertextHex: record.body })
    .then(
      (text) => notifications.notifyMessage(title, text),
      () => {
        log.crypto.warn('failed to decrypt for notification');
        notifications.notifyMessage(title, 'New encrypted message');
      },
    );
}

// The name a contact signs its records with is its name from then on: the
// contact's row and the known names follow it. Only the newest record of
// the sender counts, so a late copy of an older one (a resend, a catch-up)
// never takes back a name given since. The own devices' names go with the
// own contact instead (the contact list they exchange).
function takeSenderName(context, peer, record) {
  const { contacts, messageStore, peerNames } = context.session;
  const name = record.senderName;
  if (!isDisplayName(name) || messageStore.newestSenderName(record.senderPeerId) !== name) return;
  peerNames.setPeerName(record.senderPeerId, name);
  if (fromOwnDevice(context, peer)) return;
  const contact = contacts.getContact(peer);
  if (contact && contact.displayName !== name) contacts.setContactDisplayName(peer, name).catch(() => {});
}

// The receipt tells the sender it may stop sending: it goes once the record
// is stored, and not for one whose write failed for good (its sender sends it
// again).
function acknowledgeOnceStored(context, peer, id) {
  context.session.messageStore.whenStored(id).then((stored) => {
    if (stored) context.receipts.acknowledge(peer, id);
  });
}

export async function handleChatMessage(context, peer, message) {
  // A peer that is no contact writes into the bounded stranger inbox, at a
  // rate of its own: rated here, not by the dispatcher, as only here is it
  // known whether the sender is a contact.
  const stranger = !fromOwnDevice(context, peer) && context.session.contacts.isStranger(peer);
  if (stranger && !context.session.limits.checkRateLimit(peer, 'stranger-chat')) return;
  const record = message.message;
  if (!isValidChatRecord(record)) {
    reject(context, `rejected invalid chat message from ${id8(peer)}`);
    return;
  }
  if (record.senderPeerId !== peer) {
    reject(context, `rejected chat from ${id8(peer)}... — senderPeerId does not match the transport peer`);
    return;
  }
  // A peer's id and time order and date the message only as far as this
  // system's own would: it waits, unacknowledged, while it lies ahead.
  if (!fromOwnDevice(context, peer) && !withinArrivalBounds(record, context.session.clock.now())) {
    reject(context, `rejected chat from ${id8(peer)}... — its id or its time lies past what this system gives`);
    return;
  }
  // From a contact: records written to this peer; from an own device: the
  // user's notes to self.
  if (context.localPeerId === null || record.recipientPeerId !== context.localPeerId) {
    reject(context, `rejected chat from ${id8(peer)}... — not addressed to this peer`);
    return;
  }
  // Event records (calls, shares) only the user's own devices exchange as chat.
  const kind = messageKindOf(record);
  if (!fromOwnDevice(context, peer) && kind !== null && !kind.fromContacts) {
    reject(context, `rejected chat from ${id8(peer)}... — a ${record.messageType} record comes only from own devices`);
    return;
  }
  const { messageStore, heldChats, unreadCounts, sounds, log } = context.session;
  // Sealed to a key the user has not accepted: it cannot open with the
  // pinned one, so it waits, unacknowledged, for the user's choice.
  if (!fromOwnDevice(context, peer) && context.isKeyHeld(peer)) {
    if (heldChats.hold(peer, record)) log.webrtc.info(`holding chat from ${id8(peer)}... until its new key is accepted`);
    else log.webrtc.warn(`hold for ${id8(peer)}... is full — chat left for its sender to send again`);
    return;
  }
  let plaintext = null;
  const key = pinnedKeyOf(context, peer);
  if (key) {
    plaintext = await openSealed(context, peer, key, record.encrypted, record.body, 'chat');
    if (plaintext === null) return;
  }

  // A copy of a record held (or deleted) here is acknowledged again: its
  // sender sends until a receipt comes.
  const added = messageStore.addMessage(record, plaintext);
  if (!fromOwnDevice(context, peer)) acknowledgeOnceStored(context, peer, record.id);
  if (!added) return;
  takeSenderName(context, peer, record);
  // The message the peer was typing is here: its indicator goes with it,
  // whether or not the peer's "typing" off arrives.
  context.typingMgr?.clearPeer(peer);
  unreadCounts.incrementUnread(record.senderPeerId);
  notifyMessage(context, record, plaintext);
  sounds.playMessageSound();
  pushSyncNotice(context);
  if (stranger) await context.session.strangerInbox.admit(context.localPeerId, peer);
}

// "message-delivered" and "message-read".
export function handleReceiptMessage(context, peer, message) {
  if (!isStringArray(message.messageIds, maxIdList)) return;
  const { messageStore } = context.session;
  const marked = message.type === 'message-read' ? messageStore.markRead(message.messageIds, peer) : messageStore.markDelivered(message.messageIds, peer);
  // The user's other devices show the marks too, whichever device wrote the message.
  if (marked > 0) pushSyncNotice(context);
}

export function handleReactionMessage(context, peer, message) {
  const { limits, messageStore, reactionStore } = context.session;
  const { messageId, emoji } = message;
  if (!isNonEmptyString(messageId) || !isNonEmptyString(emoji) || emoji.length > maxEmojiChars) return;
  // A message held here must belong to the conversation with the reacting
  // peer; one not held (evicted, or not arrived yet) is taken as it is.
  const target = messageStore.getMessage(messageId);
  if (target) {
    if (context.localPeerId === null) return;
    if (conversationKey(target.senderPeerId, target.recipientPeerId) !== conversationKey(context.localPeerId, peer)) return;
  }
  const action = message.action === 'remove' ? 'remove' : 'add';
  if (limits.seenRecently(`reaction:${action}:${peer}:${messageId}:${emoji}`)) return;
  const changed = action === 'remove' ? reactionStore.removeReaction(messageId, emoji, peer) : reactionStore.addReaction(messageId, emoji, peer);
  if (changed) pushSyncNotice(context);
}

export async function handleEditMessage(context, peer, message) {
  const { limits, messageStore, log } = context.session;
  const { messageId, newBody } = message;
  if (!isNonEmptyString(messageId) || !isNonEmptyString(newBody) || newBody.length > maxReceivedBodyChars) return;
  const encrypted = message.encrypted === true;
  if (limits.seenRecently(await editSeenKey(peer, messageId, newBody))) return;
  const key = pinnedKeyOf(context, peer);
  if (key && (await openSealed(context, peer, key, encrypted, newBody, 'message-edit')) === null) return;

  const held = messageStore.getMessage(messageId);
  if (held) {
    if (held.senderPeerId !== peer) {
      log.webrtc.warn(`rejected message-edit from ${id8(peer)}... — not the original sender`);
      return;
    }
    messageStore.editMessage(messageId, newBody, encrypted);
    return;
  }
  const row = await messageStore.readStoredMessage(messageId);
  if (!row) return;
  if (row.senderPeerId !== peer) {
    log.webrtc.warn(`rejected message-edit from ${id8(peer)}... — not the original sender (evicted row)`);
    return;
  }
  await messageStore.editEvictedMessage(messageId, newBody, encrypted, peer);
}

// Ids not in memory are read from the database in one call for the list.
export async function handleDeletedMessage(context, peer, message) {
  const { limits, messageStore, log } = context.session;
  if (!isStringArray(message.messageIds, maxIdList)) return;
  const evicted = [];
  for (const id of message.messageIds) {
    if (limits.seenRecently(`delete:${peer}:${id}`)) continue;
    const held = messageStore.getMessage(id);
    if (!held) evicted.push(id);
    else if (held.senderPeerId !== peer) log.webrtc.warn(`rejected message-deleted from ${id8(peer)}... — not the original sender`);
    else messageStore.deleteMessage(id);
  }
  const rows = await messageStore.readStoredMessages(evicted);
  for (const id of evicted) {
    const row = rows.get(id);
    if (!row) continue;
    if (row.senderPeerId !== peer) {
      log.webrtc.warn(`rejected message-deleted from ${id8(peer)}... — not the original sender (evicted row)`);
      continue;
    }
    await messageStore.deleteEvictedMessage(id, peer);
  }
}
