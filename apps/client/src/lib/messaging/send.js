// Send side of chat: outgoing records, their flush when a link opens, edits,
// reactions, read receipts and deletions.
//
// Every operation takes a SendContext (connMgr, identityRef, peerX25519Ref,
// wire, isKeyHeld, isLinkProven, session). Three rules hold for every peer
// other than the user's own identity:
// - nothing goes to it in the clear: a chat body or edit is sealed to its
//   X25519 key, and without a key the record waits as "queued";
// - nothing is sealed to a key the user has not accepted: while a key warning
//   for it stands (`isKeyHeld`), chats wait as queued, edits stay local,
//   reactions and receipts are not sent and deletions wait in the outbox;
// - nothing goes on a link before it proved who is on it (`isLinkProven`):
//   until then the link counts as not open.
// Records kept plain for those reasons are sealed on the wire when they go.
import { isSelfKey } from '../net/presence.js';
import { maxIdList, maxMessageChars } from '../net/limits.js';
import { makeSyncContext } from '../net/contexts.js';
import { makePeerSender, relayForContact, relayToOwnDevices } from '../net/peer-sender.js';
import { pushSyncNotice } from '../net/sync-push.js';
import { short } from '../platform/log.js';
import { messageKindOf } from '../native/store-schema.js';
import { stripDeviceId } from './message-records.js';

export class MessageTooLongError extends Error {
  constructor(length) {
    super(`Message body is too long (${length} characters, max ${maxMessageChars})`);
    this.name = 'MessageTooLongError';
  }
}

// {body, encrypted}: sealed when `peerX25519Keys` (peer id -> X25519 hex)
// holds a key for the peer, else the text as it is. A failing seal rejects.
export async function encryptForPeer(commands, peerX25519Keys, peerId, text) {
  const key = peerX25519Keys.get(peerId);
  if (!key) return { body: text, encrypted: false };
  return { body: await sealText(commands, key, peerId, text), encrypted: true };
}

// `text` sealed to the peer's X25519 `key` (hex).
function sealText(commands, key, peerId, text) {
  return commands.encryptForPeer({ remoteX25519PublicHex: key, remotePeerId: peerId, plaintext: text });
}

function ownIdentity(context) {
  return context.identityRef?.current ?? null;
}

// The key a body for this peer may be sealed to: none while it is unknown or
// while its warning stands.
function acceptedKey(context, peerId) {
  if (context.isKeyHeld(peerId)) return null;
  return context.peerX25519Ref.get(peerId) ?? null;
}

function seal(context, key, peerId, text) {
  return sealText(context.session.commands, key, peerId, text);
}

// The peer's open link once it proved who is on it, else null.
export function openLink(context, key) {
  const conn = context.connMgr.get(key);
  return conn?.isOpen && context.isLinkProven(key) ? conn : null;
}

// True when the link took the text. A refusal (too large for the channel,
// channel gone) was logged by the link; a throw is logged here as `failure`.
export function sendOn(context, conn, message, failure) {
  try {
    return conn.send(context.wire(message)) !== false;
  } catch (err) {
    context.session.log.webrtc.warn(failure, err);
    return false;
  }
}

function syncNotice(context) {
  pushSyncNotice(
    makeSyncContext({ connMgr: context.connMgr, localPeerId: ownIdentity(context)?.public_key ?? null, session: context.session }),
  );
}

// The wire copy of an own chat record for another peer: without the device
// id, and sealed when it is still plain. Null when it cannot be sealed now.
async function wireRecordFor(context, peerId, record) {
  const copy = stripDeviceId(record);
  if (record.encrypted) return copy;
  const key = acceptedKey(context, peerId);
  if (!key) return null;
  return { ...copy, body: await seal(context, key, peerId, record.body), encrypted: true };
}

// The kinds an own record of goes to its peer until its receipt comes (texts;
// call and share events stay on the user's devices).
function isResent(record) {
  return messageKindOf(record)?.resent === true;
}

/**
 * Creates, stores and sends one chat message; rejects with
 * MessageTooLongError for a text over 5000 characters (nothing is stored).
 * Resolves once the record is stored and, when it could go, sent.
 */
export async function sendChat(context, peerId, text, replyTo) {
  const identity = ownIdentity(context);
  if (!identity) return;
  if (text.length > maxMessageChars) throw new MessageTooLongError(text.length);
  const { session } = context;
  const { messageStore, createMessage, metrics, log } = session;
  const own = identity.public_key;
  const name = identity.display_name ?? '';
  const make = (body, encrypted) => createMessage(own, name, peerId, body, encrypted, 'text', replyTo);

  const key = peerId === own ? context.peerX25519Ref.get(own) ?? null : acceptedKey(context, peerId);
  let record;
  let plaintext = null;
  if (key) {
    let body;
    try {
      body = await seal(context, key, peerId, text);
    } catch (err) {
      log.crypto.error('encryption failed — message stored as failed:', err);
      const failed = make(text, false);
      messageStore.addMessage(failed);
      messageStore.markFailed(failed.id);
      return;
    }
    record = make(body, true);
    plaintext = text;
  } else {
    // Unknown or held key: kept plain and queued; sealed when it goes.
    record = make(text, false);
  }
  messageStore.addMessage(record, plaintext);
  metrics.count('messages.sent', 1);

  if (peerId === own) {
    relayToOwnDevices(context, { type: 'chat', message: record });
    messageStore.markSent(record.id);
    return;
  }
  if (!key) {
    log.webrtc.info(`message to ${short(peerId)} queued until its key is ${context.isKeyHeld(peerId) ? 'accepted' : 'known'}`);
    return;
  }
  const conn = openLink(context, peerId);
  if (!conn) {
    if (session.ownLinks?.isLinkedElsewhere(peerId)) log.webrtc.info(`message to ${short(peerId)} goes through the own device linked to it`);
    else log.webrtc.warn(`cannot send message to ${short(peerId)} — no open connection`);
    return;
  }
  if (sendOn(context, conn, { type: 'chat', message: stripDeviceId(record) }, 'failed to send DM')) {
    sentOnLink(context, conn)?.add(record.id);
    messageStore.markSent(record.id);
  }
}

// The network context's operation: starts the send and tells own devices
// through change sync; nothing reaches the caller.
export function sendChatMessage(context, peerId, text, replyTo) {
  const sending = sendChat(context, peerId, text, replyTo).catch((err) => context.session.log.webrtc.warn('failed to send DM', err));
  const underWay = context.chatsUnderWay;
  if (underWay) {
    underWay.set(peerId, sending);
    sending.then(() => {
      if (underWay.get(peerId) === sending) underWay.delete(peerId);
    });
  }
  syncNotice(context);
}

// Records a resend goes through in one turn of the event loop; between
// batches receipts and other messages are handled.
export const resendBatchSize = 100;

// The ids already put on `conn`: a new message, the open sequence's flush
// and the flush after the verified key exchange may all meet on one link,
// and each record goes on it once; so does each read receipt.
function sentOnLink(context, conn) {
  if (!context.linkSends) return null;
  let ids = context.linkSends.get(conn);
  if (!ids) context.linkSends.set(conn, (ids = new Set()));
  return ids;
}

// A read receipt's entry among the ids put on a link.
const readOnLink = (id) => `read:${id}`;

function nextTurn(context) {
  return new Promise((resolve) => context.session.clock.setTimeout(resolve, 0));
}

// Sends own records of the conversation, oldest first, each sealed to the
// accepted key, skipping those no longer `due` once sealing is done (sent by
// a flush beside this one, acknowledged, deleted). Stops when the link goes.
// Returns how many went.
async function sendOwnRecords(context, connectionKey, { own, records }, due) {
  const { messageStore, log } = context.session;
  let sent = 0;
  for (let i = 0; i < records.length; i += 1) {
    if (i > 0 && i % resendBatchSize === 0) await nextTurn(context);
    let message;
    try {
      message = await wireRecordFor(context, connectionKey, records[i]);
    } catch (err) {
      log.crypto.warn('failed to seal queued message — it stays queued:', err);
      break;
    }
    if (!message) continue;
    const conn = openLink(context, connectionKey);
    if (!conn) break;
    const current = messageStore.getMessage(records[i].id);
    const status = current ? messageStore.getMessageStatus(current, own) : null;
    const onLink = sentOnLink(context, conn);
    if (!due(status) || onLink?.has(current.id)) continue;
    if (!sendOn(context, conn, { type: 'chat', message }, 'failed to flush queued message')) break;
    onLink?.add(current.id);
    if (status === 'queued') messageStore.markSent(current.id);
    sent += 1;
  }
  return sent;
}

// Only the records resent to their peer go (see isResent). Own devices hold
// no such conversation: they get notes to self when written
// and everything else through change sync. Nothing while the peer's key
// warning stands.
// The records are read from the store (and its database): the link, and the
// key's standing, are looked at again once they are in.
async function outgoingTo(context, connectionKey, pick) {
  const own = ownIdentity(context)?.public_key;
  const open = () => own && !isSelfKey(connectionKey) && !context.isKeyHeld(connectionKey) && openLink(context, connectionKey);
  if (!open()) return { own, records: [] };
  const records = await pick(context.session.messageStore, own);
  if (!open()) return { own, records: [] };
  return { own, records: records.filter(isResent) };
}

/**
 * Sends every own record to the peer that has not surely arrived: the queued
 * ones, and those sent without a receipt since (a link can take a text and
 * die before it arrives). Oldest first, in batches. The receiver stores a
 * record once and acknowledges every copy, so a record goes out until its
 * receipt comes. Runs once the link's key exchange is verified, and when a
 * key warning is accepted.
 */
export async function flushUndeliveredMessages(context, connectionKey) {
  const due = await outgoingTo(context, connectionKey, (store, own) => store.getUndeliveredMessages(own, connectionKey));
  if (due.records.length === 0) return;
  const sent = await sendOwnRecords(context, connectionKey, due, (status) => status === 'queued' || status === 'sent');
  if (sent > 0) context.session.log.sync.info(`flushed ${sent} queued messages to ${short(connectionKey)}`);
}

/**
 * Sends a failed own record again. A plain record for another peer is sealed
 * first; without a key, or when sealing fails, it stays failed: its plain body
 * never goes out. While the peer's key warning stands it only becomes queued.
 */
export async function retryMessage(context, peerId, messageId) {
  const { messageStore, log } = context.session;
  const record = messageStore.getMessage(messageId);
  const identity = ownIdentity(context);
  // Only an own record, and only to its own recipient.
  if (!record || !identity || record.senderPeerId !== identity.public_key || record.recipientPeerId !== peerId) return;

  if (peerId === identity.public_key) {
    messageStore.clearFailed(messageId);
    if (relayToOwnDevices(context, { type: 'chat', message: record })) messageStore.markSent(messageId);
    return;
  }
  // Call and share events never go to another peer as chat; while the key
  // warning stands the record waits for the flush after it is dismissed.
  if (!isResent(record) || context.isKeyHeld(peerId)) {
    messageStore.clearFailed(messageId);
    return;
  }
  let message = stripDeviceId(record);
  if (!record.encrypted) {
    const key = acceptedKey(context, peerId);
    if (!key) {
      log.webrtc.warn(`cannot retry message to ${short(peerId)} — no key to seal it to`);
      return;
    }
    try {
      message = { ...message, body: await seal(context, key, peerId, record.body), encrypted: true };
    } catch (err) {
      log.crypto.error('encryption failed — message stays failed:', err);
      return;
    }
  }
  messageStore.clearFailed(messageId);
  const conn = openLink(context, peerId);
  if (!conn) return;
  if (sendOn(context, conn, { type: 'chat', message }, 'failed to send encrypted DM')) {
    sentOnLink(context, conn)?.add(messageId);
    messageStore.markSent(messageId);
  }
}

// Applies an edit of an own message here and sends it. Rejects with
// MessageTooLongError over 5000 characters; the message is left unchanged.
export async function editAndSend(context, peerId, messageId, newText) {
  const identity = ownIdentity(context);
  if (!identity) return;
  if (newText.length > maxMessageChars) throw new MessageTooLongError(newText.length);
  const { messageStore, log } = context.session;
  const own = peerId === identity.public_key;
  const key = own ? context.peerX25519Ref.get(peerId) ?? null : acceptedKey(context, peerId);

  let body = newText;
  let encrypted = false;
  if (key) {
    try {
      body = await seal(context, key, peerId, newText);
      encrypted = true;
    } catch (err) {
      log.crypto.error('encryption failed — edit not applied (original message unchanged):', err);
      return;
    }
  }
  if (!messageStore.editMessage(messageId, body, encrypted)) return;
  const message = { type: 'message-edit', messageId, newBody: body, encrypted };
  if (own) {
    relayToOwnDevices(context, message);
    return;
  }
  // The own devices take the edited row; the one linked to the peer, when it
  // is not this one, carries the edit on.
  syncNotice(context);
  // Without an accepted key the edit stays here, as for an offline peer.
  if (!encrypted) return;
  const conn = openLink(context, peerId);
  if (conn) sendOn(context, conn, message, 'failed to send message edit');
}

export function sendEditMessage(context, peerId, messageId, newText) {
  return editAndSend(context, peerId, messageId, newText).catch((err) =>
    context.session.log.webrtc.warn('edit not sent:', err),
  );
}

// Toggles the own reaction and tells the other side when it can hear it.
export function sendReaction(context, peerId, messageId, emoji) {
  const identity = ownIdentity(context);
  if (!identity) return;
  const { reactionStore } = context.session;
  const own = identity.public_key;
  let action = 'add';
  if (reactionStore.hasReaction(messageId, emoji, own)) {
    reactionStore.removeReaction(messageId, emoji, own);
    action = 'remove';
  } else reactionStore.addReaction(messageId, emoji, own);

  const message = { type: 'message-reaction', messageId, emoji, action };
  if (peerId === own) {
    relayToOwnDevices(context, message);
    return;
  }
  // Own devices take it from the reactions' rows; the one linked to the
  // peer, when it is not this one, carries it on.
  syncNotice(context);
  if (context.isKeyHeld(peerId)) return;
  const conn = openLink(context, peerId);
  if (conn) sendOn(context, conn, message, 'failed to send reaction');
}

// "message-read" for the incoming non-file messages of the conversation, in
// batches of at most 1000 ids: a receiver ignores a longer list whole. On a
// link each id goes once (the view asks at every change of the list); a new
// link takes them all again, in case the last one lost them.
export function sendReadReceipts(context, peerId) {
  const identity = ownIdentity(context);
  if (!identity) return;
  const all = context.session.messageStore.readReceiptIds(peerId, identity.public_key);
  if (all.length === 0 || context.isKeyHeld(peerId)) return;
  const conn = openLink(context, peerId);
  const onLink = conn ? sentOnLink(context, conn) : null;
  const ids = onLink ? all.filter((id) => !onLink.has(readOnLink(id))) : all;
  for (let at = 0; at < ids.length; at += maxIdList) {
    const messageIds = ids.slice(at, at + maxIdList);
    const message = { type: 'message-read', messageIds };
    // Without a link here, the own device linked to the peer sends it.
    if (!conn) relayForContact(context, peerId, message);
    else if (!sendOn(context, conn, message, 'failed to send read receipts')) return;
    else if (onLink) for (const id of messageIds) onLink.add(readOnLink(id));
  }
}

// The row's deletion reaches the own devices through change sync.
export function deleteMessageForMe(context, messageId) {
  if (context.session.messageStore.deleteMessage(messageId)) syncNotice(context);
}

// Deletes here at once; the notice goes now when the peer can take it, else
// it waits in the outbox for the next open link.
export function deleteMessageForEveryone(context, peerId, messageId) {
  const { messageStore, deleteOutbox } = context.session;
  messageStore.deleteMessage(messageId);
  if (peerId === ownIdentity(context)?.public_key) {
    makePeerSender(context, peerId)({ type: 'message-deleted', messageIds: [messageId] });
    syncNotice(context);
    return;
  }
  syncNotice(context);
  const direct = !context.isKeyHeld(peerId) && openLink(context, peerId) !== null;
  deleteOutbox.queueMessageDeletion(peerId, messageId);
  deleteOutbox.flushDeleteOutbox(peerId, makePeerSender(context, peerId));
  // A deletion leaves nothing in the rows that tells it from one for this
  // user alone: the own devices are told, and the one linked to the peer
  // sends it (or keeps it for its next link).
  if (!direct) relayForContact(context, peerId, { type: 'message-deleted', messageIds: [messageId] });
}
