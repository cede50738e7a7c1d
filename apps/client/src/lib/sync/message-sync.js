// Message sync, the catch-up of chat messages when change sync cannot run
// (no CRDT extension here, or the other side failed to export): a peer lists
// the ids it holds of its own conversation ("sync-request"), and gets the
// records of that conversation it lacks ("sync-response"). Both sides ask the
// message store, which answers from memory and the database.
import { isNonEmptyString, isStringArray, maxSyncKnownIds, maxSyncMessages, utf8ByteLength } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { wire } from '../net/wire.js';
import { isValidChatRecord } from '../messaging/receive.js';
import { compareIds, stripDeviceId } from '../messaging/message-store.js';
import { messageKindOf } from '../native/store-schema.js';
import { cutIntoParts, partBudget, sendInOrder } from './parts.js';
import { id8 } from '../platform/log.js';

// One answer sends at most this much: the channel's send queue holds 16 MiB,
// and a text that does not fit there is lost. The rest follows at the next
// open, as the request then lists what arrived.
export const maxAnswerBytes = 4 * 1024 * 1024;


// A contact whose key warning stands: what it holds waits, as its chats do,
// until the user accepts the new key (then it is asked for again).
export const isHeldByKeyWarning = (session, key) => !isSelfKey(key) && session.keys?.isKeyHeld(key) === true;

/**
 * Whether a record of the user's store may be given to the contact `contact`
 * (both syncs): a record of a kind given as history (a text) of their
 * conversation, the contact's own as stored,
 * the user's once it went out, sealed. Call and share events stay on the
 * user's devices. A record of the user's kept unsealed (queued for a key, a
 * failed seal, an edit made without a key) went out sealed or not at all: its
 * stored form would replace the contact's copy.
 */
export function mayGiveToContact(record, local, contact, wentOut) {
  if (messageKindOf(record)?.history !== true) return false;
  const { senderPeerId: from, recipientPeerId: to } = record;
  const party = (p) => p === local || p === contact;
  if (!party(from) || !party(to) || (from !== contact && to !== contact)) return false;
  return from === contact || (Boolean(record.encrypted) && wentOut);
}

const wentOutStatus = (status) => status === 'sent' || status === 'delivered' || status === 'read';

function reject(context, text) {
  context.session.log.webrtc.warn(text);
  context.session.metrics.count('webrtc.rejected', 1);
}

// The request lists the newest ids of the conversation the answer will
// cover: with an own device that is the one with oneself (notes to self).
// The ids are read from the store (and its database): the request goes on
// the link open once they are in.
export function requestMessageSync(context, key) {
  const { connMgr, localPeerId, session } = context;
  if (!localPeerId) return;
  if (!connMgr.get(key)?.isOpen) return;
  const peer = isSelfKey(key) ? localPeerId : key;
  session.messageStore.getRecentConversationIds(localPeerId, peer, maxSyncKnownIds).then((knownIds) => {
    const conn = connMgr.get(key);
    if (!conn?.isOpen) return;
    conn.send(wire({ type: 'sync-request', conversationWith: localPeerId, knownIds }));
    session.syncState?.messageAsks.set(key, { conn, chars: 0 });
  });
}

// Whether a "sync-response" of `chars` characters answers an ask this device
// made on the link it came on: one answer's worth of texts (what a serve
// sends to one ask) is taken, and none on a link that was not asked, or
// after that.
function answersAnAsk(context, key, chars) {
  const asks = context.session.syncState?.messageAsks;
  const ask = asks?.get(key);
  if (!ask || ask.conn !== context.connMgr.get(key)) return false;
  if (ask.chars > 0 && ask.chars + chars > maxAnswerBytes) {
    asks.delete(key);
    return false;
  }
  ask.chars += chars;
  return true;
}

// A request that lists the full 5000 says nothing of the requester's older
// records: only records newer than its oldest listed id are sent. No more is
// read than one answer sends.
function missingFor(messageStore, local, requester, knownIds) {
  if (knownIds.length < maxSyncKnownIds) return messageStore.getMissingMessages(local, requester, knownIds, { maxBytes: maxAnswerBytes });
  let oldest = knownIds[0];
  for (const id of knownIds) if (compareIds(id, oldest) < 0) oldest = id;
  return messageStore.getMissingMessages(local, requester, knownIds, { after: oldest, maxBytes: maxAnswerBytes });
}

export async function handleSyncRequestMessage(context, key, message) {
  const identity = context.identityRef?.current;
  if (!identity) return;
  const local = identity.public_key;
  const own = isSelfKey(key);
  const { conversationWith, knownIds } = message;
  if (!isNonEmptyString(conversationWith) || !isStringArray(knownIds, maxSyncKnownIds) || conversationWith !== (own ? local : key)) {
    reject(context, `rejected invalid sync-request from ${id8(key)}`);
    return;
  }
  const missing = await missingFor(context.session.messageStore, local, conversationWith, knownIds);
  if (missing.length === 0) return;
  const conn = context.connMgr.get(key);
  if (!conn?.isOpen) return;
  // The authoring device's id never leaves the user's devices.
  const { messageStore } = context.session;
  const records = own
    ? missing
    : missing.filter((r) => mayGiveToContact(r, local, key, wentOutStatus(messageStore.getMessageStatus(r, local)))).map(stripDeviceId);
  if (records.length === 0) return;
  const texts = [];
  let bytes = 0;
  for (const batch of cutIntoParts(records, partBudget(conn), { maxItems: maxSyncMessages })) {
    const text = wire({ type: 'sync-response', messages: batch });
    const size = utf8ByteLength(text);
    if (texts.length > 0 && bytes + size > maxAnswerBytes) break;
    texts.push(text);
    bytes += size;
  }
  sendInOrder(conn, texts);
}

// What the core refused of a set a peer gave, one line per reason (rows of
// new messages, or single changes).
export function logRefusals(session, key, result) {
  for (const [reason, count] of Object.entries(result?.refusedBy ?? {})) {
    if (!(count > 0)) continue;
    session.log.sync.warn(`refused ${count} from ${id8(key)}: ${reason}`);
    session.metrics.count('sync.refused', count);
  }
}

// The user's own messages that a contact gave back reached that contact: they
// count as delivered, so that they neither show as queued nor go out again.
const deliveredStatus = 2;
export async function markGivenBackDelivered(session, localPeerId, ids) {
  const rows = (await session.commands.dbGetMessagesByIds({ ids })) ?? [];
  const mine = rows.filter((r) => r.senderPeerId === localPeerId && (r.deliveryStatus ?? 0) < deliveredStatus).map((r) => r.id);
  if (mine.length > 0) await session.commands.dbMarkDeliveredBatch({ ids: mine, status: deliveredStatus });
}

// An own device's records are the user's own. A peer's go in as its change
// sync's rows would (the core judges them by the same rules): only a kind a
// contact may send, in the user's name only while this device holds none of
// the conversation and only as the user sealed it to the peer, each row
// marked as the peer's copy, and with ids and times of this system's form
// and bounds. A stranger's rows, in either name, stay within its inbox's.
export async function handleSyncResponseMessage(context, key, message, chars = 0) {
  const { messages } = message;
  if (!Array.isArray(messages) || messages.length > maxSyncMessages) {
    reject(context, `rejected invalid sync-response from ${id8(key)}`);
    return;
  }
  if (!answersAnAsk(context, key, chars)) {
    reject(context, `rejected sync-response from ${id8(key)}: no ask of this device's on the link`);
    return;
  }
  const { localPeerId, session } = context;
  const own = isSelfKey(key);
  const peer = own ? localPeerId : key;
  if (isHeldByKeyWarning(session, key)) {
    session.log.sync.info(`ignored sync-response from ${id8(key)} while its key warning stands`);
    return;
  }
  const party = (p) => p === localPeerId || p === peer;
  const fresh = [];
  let duplicates = 0;
  let rejected = 0;
  for (const record of messages) {
    if (!isValidChatRecord(record)) continue;
    const { senderPeerId: from, recipientPeerId: to } = record;
    if (localPeerId === null || !party(from) || !party(to) || (from !== peer && to !== peer)) {
      rejected += 1;
      continue;
    }
    if (own) {
      if (session.messageStore.addMessage(record)) fresh.push(record);
      else duplicates += 1;
    } else if (session.messageStore.getMessage(record.id) || fresh.some((r) => r.id === record.id)) duplicates += 1;
    else fresh.push(record);
  }
  if (rejected > 0) reject(context, `sync-response from ${id8(key)}: rejected ${rejected} out-of-conversation message(s)`);
  if (duplicates > 0) session.log.sync.info(`sync-response from ${id8(key)}: ${fresh.length} new, ${duplicates} duplicate`);
  if (own || fresh.length === 0) return;
  const stranger = session.contacts.isStranger(key);
  const ids = fresh.map((r) => r.id);
  try {
    const result = await session.commands.dbTakeContactRecords({ records: fresh, purgeScope: { localPeerId, conversationPeerId: key } });
    logRefusals(session, key, result);
    // Not stored, they stay among what the next ask lacks.
    if (result?.heldVersion !== undefined) session.log.sync.info(`held back file offers from ${id8(key)} over their arrival rate until the next sync-request`);
    await markGivenBackDelivered(session, localPeerId, ids);
    await session.messageStore.refreshMessages(ids, localPeerId);
  } catch (err) {
    session.log.sync.warn(`failed to take the sync-response from ${id8(key)}:`, err);
    return;
  }
  if (stranger) await session.strangerInbox.admit(localPeerId, key);
}
