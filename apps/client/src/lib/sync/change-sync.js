// Change sync between databases. Over an open link each side asks for the
// changes it has not applied yet ("cr-sync-request" with the version it got
// to), answers such asks with pages of its own changes ("cr-sync-response"),
// applies what it receives and keeps, per connection key, how far it got.
// Own devices exchange messages, contacts and contact tombstones; a contact
// gets only the message rows of its own conversation. Own devices are told of
// new changes with "cr-sync-push" (net/sync-push.js). Without a local site
// id (no CRDT extension) the link uses message sync instead.
//
// Handlers get (context, key, message) with the connection key. The context
// is a SyncContext (or a PeerMessageContext, which carries the same fields):
// connMgr, crSyncMap, localSiteId, localPeerId and the session.
import { isAscii, isInteger, isNonEmptyString, maxReceivedBodyChars, rateWindowMs, utf8ByteLength } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { wire } from '../net/wire.js';
import { contactTables, ownDeviceColumns, replicatedTables } from '../native/store-schema.js';
import { isHeldByKeyWarning, logRefusals, markGivenBackDelivered, mayGiveToContact, requestMessageSync } from './message-sync.js';
import { cutIntoParts, jsonBytes, partBudget, sendPart } from './parts.js';

// Own devices exchange every replicated table, a contact only the messages;
// the message columns kept among own devices never go to a contact (all
// declared in lib/native/store-schema.json).
export const ownDeviceTables = replicatedTables;
export { contactTables, ownDeviceColumns };
// The contact list's tables, which only own devices exchange.
const contactListTables = new Set(['contacts', 'deleted_contacts']);

export const maxResponseChanges = 10000;
// The most changes that parts applied together go in with, and the calls of
// one key's parts out at once (see applyGathered).
export const maxGatheredChanges = maxResponseChanges;
const appliesInFlight = 2;
// What one serve sends before it waits for the next ask, counted as the
// lengths of the texts it sent; the requester asks again once it has
// received askAheadChars since its last ask (see "the answer to an ask").
// A serve goes on while at most serveQueueBytes wait on the channel, well
// within the 16 MiB a data channel queues.
export const maxServeBytes = 8 * 1024 * 1024;
export const askAheadChars = 2 * 1024 * 1024;
export const serveQueueBytes = 2 * 1024 * 1024;
// What a contact is sent again of what went out to it already, on any of
// its links: at most maxResentBytes (counted as the serve counts its texts)
// in resendWindowMs from the first of it (see serveOnce and serveAsk).
export const maxResentBytes = maxServeBytes;
export const resendWindowMs = 5 * 60 * 1000;
export const maxValChars = maxReceivedBodyChars;
export const applyCostBudget = 1048576;
export const changeCostOverhead = 20;
export const requestAttempts = 3;
export const requestRetryBaseMs = 1000;
// How long after an apply held back file offers over their arrival bound
// they are asked for again: the bound counts a second of the core's clock,
// which has turned by then (see "offers held back").
export const heldOffersAskMs = 1000;
// How long an answer may pause before it counts as ended (see "the answer
// to an ask").
export const answerQuietMs = 250;
const answerLateMs = 50;

const id8 = (key) => String(key).slice(0, 8);

export function syncTablesFor(key) {
  return isSelfKey(key) ? ownDeviceTables : contactTables;
}

// The four numbers must be safe integers: a fraction or a value past 2^53
// fails the native argument reading of the whole set.
export function isValidChange(value) {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof value.table === 'string' &&
    typeof value.pk === 'string' &&
    typeof value.cid === 'string' &&
    typeof value.siteId === 'string' &&
    (value.val === null || typeof value.val === 'string') &&
    Number.isSafeInteger(value.colVersion) &&
    Number.isSafeInteger(value.dbVersion) &&
    Number.isSafeInteger(value.cl) &&
    Number.isSafeInteger(value.seq)
  );
}

const messageIdShape = /^[0-9A-Za-z]{26}$/;
const hexLiteral = /^[Xx]'([0-9A-Fa-f]*)'$/;

// The message id a change's key names: the extension's packed key of one
// text column in its one encoding (1 column, the type byte of a text with a
// one-byte length, that length, the id's bytes), the only form the extension
// and the native apply read as a message. A key in any other form names none.
// An id is ASCII letters and digits, so its bytes are its characters: a byte
// of a longer UTF-8 sequence makes a character outside that shape either way.
export function decodeMessagePk(pk) {
  if (typeof pk !== 'string') return null;
  const hex = hexLiteral.exec(pk)?.[1];
  if (hex === undefined || hex.length < 6 || hex.length % 2 !== 0) return null;
  const byteAt = (i) => parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  const length = hex.length / 2;
  if (byteAt(0) !== 1 || byteAt(1) !== 0x0b || byteAt(2) !== length - 3) return null;
  let id = '';
  for (let i = 3; i < length; i += 1) id += String.fromCharCode(byteAt(i));
  return messageIdShape.test(id) ? id : null;
}

// The message id (or null) of each key among the changes of `messages`,
// each key read once: a message's changes share its key.
function messageIdsByPk(changes) {
  const ids = new Map();
  for (const c of changes) if (c.table === 'messages' && !ids.has(c.pk)) ids.set(c.pk, decodeMessagePk(c.pk));
  return ids;
}

function messageIdsOf(changes) {
  const ids = new Set(messageIdsByPk(changes).values());
  ids.delete(null);
  return Array.from(ids);
}

const isAcceptedContact = (session, key) => session.contacts.getContactState(key)?.status === 'accepted';

// ---- progress ---------------------------------------------------------------------

export async function loadCrSyncStates(session, map) {
  let rows;
  try {
    rows = (await session.commands.dbGetCrSyncStates()) ?? [];
  } catch (err) {
    session.log.sync.warn('failed to load cr-sync states:', err);
    return;
  }
  for (const row of rows) map.set(row.peerId, { siteId: row.siteId, lastSeenVersion: row.lastSeenVersion });
  if (rows.length > 0) session.log.sync.info(`loaded ${rows.length} cr-sync states from disk`);
}

// One save per key under way: a state to save meanwhile goes with the next
// one, as it then is (a catch-up moves it on with every part it applies, and
// the newest is all that needs to stay).
export function saveCrSyncState(session, key, state) {
  const saving = session.syncState?.saving;
  if (saving?.has(key)) {
    saving.set(key, state);
    return;
  }
  saving?.set(key, null);
  session.commands
    .dbSaveCrSyncState({ peerId: key, siteId: state.siteId, lastSeenVersion: state.lastSeenVersion })
    .catch((err) => session.log.sync.warn('failed to persist cr sync state:', err))
    .finally(() => {
      const next = saving?.get(key);
      saving?.delete(key);
      if (next) saveCrSyncState(session, key, next);
    });
}

// ---- asking -----------------------------------------------------------------------

export function requestChanges(context, key, attempt = 1) {
  const { connMgr, crSyncMap, localSiteId, session } = context;
  if (isHeldByKeyWarning(session, key)) return;
  // Held-back offers are asked for once their bound's second has turned:
  // that ask covers this one.
  if (session.syncState?.heldOffers.get(key)?.timer) return;
  if (!localSiteId) {
    requestMessageSync(context, key);
    return;
  }
  const conn = connMgr.get(key);
  if (!conn?.isOpen) {
    if (attempt < requestAttempts) {
      session.clock.setTimeout(() => requestChanges(context, key, attempt + 1), requestRetryBaseMs * 2 ** (attempt - 1));
    }
    return;
  }
  const coming = session.syncState?.answers.get(key);
  if (coming) {
    coming.askAfter = context;
    return;
  }
  sendAsk(context, key, conn, null);
}

// The ask on `conn`: from the version applied here, or from `ahead`, where
// this device will have got to once the parts it holds are applied.
function sendAsk(context, key, conn, ahead) {
  const { crSyncMap, localSiteId, session } = context;
  const known = crSyncMap.get(key);
  const state = known ?? { siteId: '', lastSeenVersion: 0 };
  const sinceVersion = ahead !== null && ahead > state.lastSeenVersion ? ahead : state.lastSeenVersion;
  conn.send(wire({ type: 'cr-sync-request', siteId: localSiteId, sinceVersion }));
  if (!known) crSyncMap.set(key, state);
  const sync = session.syncState;
  if (!sync) return;
  sync.failed.delete(key);
  // An ask from the state goes out only once no answer is coming in, so
  // from below every offer held back.
  if (ahead === null) sync.heldOffers.delete(key);
  awaitQuiet(key, answerOf(context, key));
}

// ---- the answer to an ask ------------------------------------------------------------

// A serve sends parts until maxServeBytes went out, stopping at the first
// part after which that much went and a version ends, and then waits for
// the next ask. This side asks ahead: once askAheadChars of texts came since
// its last ask (counted as the serving side counts them), it asks again from
// the highest version among the parts, while they are still being applied,
// so that the ask reaches the serving side while its serve still runs. An ask
// that comes on the link while a serve to it runs (or just after it) is
// answered after it from where that serve stopped, no earlier: the serve
// goes on without a pause and sends no change twice. (A serving side of an
// earlier build answers it from the version it names: what it sent past that
// comes twice; a requester of an earlier build asks only after a serve's
// worth: the serve it asks during has not ended, and its ask is answered
// from where that stops.)
// Only while every part of the answer will be applied whole: after a part
// that the limits below refuse or cut, or one that failed to apply, no ask
// goes out until the answer has ended (no part came for answerQuietMs and
// all are applied), and that one starts from what was applied. A part that
// fails to apply stops the parts after it. From an ask until its answer ends
// any further ask (a push, say) waits for the end and then goes out once.
// The messages are the same; only their timing changes.
//
// Per key: the answer's parts under way, whether one of them moved the
// progress on (more may wait behind it), its text so far, the highest
// version among its parts while all of them will be applied whole (null
// once one will not), the ask that waits, the timer, and whether this side
// asked ahead.
function answerOf(context, key) {
  const { answers } = context.session.syncState;
  let answer = answers.get(key);
  if (!answer) {
    answer = { context, applying: 0, more: false, chars: 0, top: -Infinity, askAfter: null, timer: null, askedAhead: false };
    answers.set(key, answer);
  }
  return answer;
}

// The highest version among the changes of a part that will be applied
// whole, or null for a part that will not be (see applyChangeSet).
function wholePartTop(context, key, changes) {
  const { localPeerId, session } = context;
  const own = isSelfKey(key);
  if ((!own && (!isAcceptedContact(session, key) || !localPeerId)) || changes.length > maxResponseChanges) return null;
  const tables = syncTablesFor(key);
  let cost = 0;
  let top = -Infinity;
  for (const c of changes) {
    if (!isValidChange(c) || !tables.includes(c.table) || (typeof c.val === 'string' && c.val.length > maxValChars)) continue;
    cost += costOf(c);
    if (c.dbVersion > top) top = c.dbVersion;
  }
  return cost <= applyCostBudget ? top : null;
}

// -> whether it asked.
function askAhead(context, key, answer) {
  const { connMgr, localSiteId, session } = context;
  const conn = connMgr.get(key);
  const { failed, heldOffers } = session.syncState;
  if (answer.top === null || answer.top === -Infinity || !localSiteId || !conn?.isOpen || failed.has(key) || heldOffers.has(key)) return false;
  stopTimer(answer);
  session.syncState.answers.delete(key);
  sendAsk(context, key, conn, answer.top);
  return true;
}

function stopTimer(answer) {
  if (answer.timer === null) return;
  answer.context.session.clock.clearTimeout(answer.timer);
  answer.timer = null;
}

// A timer that fires well after its time found the window busy meanwhile
// (a render, say): parts that came in then may still wait to be handled,
// so the quiet time starts once more (once) rather than ending the answer
// before them.
function awaitQuiet(key, answer, again = true) {
  stopTimer(answer);
  const { clock } = answer.context.session;
  const due = clock.now() + answerQuietMs;
  answer.timer = clock.setTimeout(() => {
    answer.timer = null;
    if (again && clock.now() - due > answerLateMs) awaitQuiet(key, answer, false);
    else endAnswer(key, answer);
  }, answerQuietMs);
}

function endAnswer(key, answer) {
  const { answers } = answer.context.session.syncState;
  if (answers.get(key) !== answer) return;
  stopTimer(answer);
  answers.delete(key);
  if (answer.askAfter || answer.more) requestChanges(answer.askAfter ?? answer.context, key);
}

// The parts of one answer may be applied side by side (they arrive
// together); the answer can end once the last of them is done. `chars`: the
// part's text length as it came.
async function whileApplying(context, key, changes, chars, body) {
  const answer = answerOf(context, key);
  stopTimer(answer);
  answer.applying += 1;
  answer.chars += chars;
  if (answer.top !== null) {
    const top = wholePartTop(context, key, changes);
    answer.top = top === null ? null : Math.max(answer.top, top);
  }
  if (answer.chars >= askAheadChars && !answer.askedAhead) answer.askedAhead = askAhead(context, key, answer);
  try {
    await body(() => {
      answer.more = true;
    });
  } finally {
    answer.applying -= 1;
    if (answer.applying === 0) awaitQuiet(key, answer);
  }
}

// The length of a change's JSON text (JSON.stringify's, as a part carries
// it), exact for texts that need no escapes; escapes only add to it.
const changeScaffold = '{"table":"","pk":"","cid":"","val":,"colVersion":,"dbVersion":,"siteId":"","cl":,"seq":}'.length;
function changeChars(c) {
  const val = typeof c.val === 'string' ? c.val.length + 2 : 4;
  return (
    changeScaffold + val + String(c.table ?? '').length + String(c.pk ?? '').length + String(c.cid ?? '').length +
    String(c.siteId ?? '').length + String(c.colVersion).length + String(c.dbVersion).length + String(c.cl).length + String(c.seq).length
  );
}

// The text a part's changes take on the link, for a part handed over
// without its text: as the serving side writes it, less any escapes inside
// the texts (so never more than it).
const partScaffold = '{"type":"cr-sync-response","changes":[],"dbVersion":0,"v":3}'.length;
function partChars(changes) {
  let n = partScaffold - 1;
  for (const c of changes) if (typeof c === 'object' && c !== null) n += changeChars(c) + 1;
  return n;
}

// The parts of a page, each the text of one cr-sync-response of whole
// versions within the link's budget, with its UTF-8 length. The cut goes by
// the lengths the texts take without escapes, and each part is written once;
// should escapes or characters beyond ASCII take a part past the budget, the
// page is cut again by the exact size of each change. Where every string of
// the page is ASCII (the feed's names and hex always are, and most values),
// a text is as long in bytes as in characters: no scan of the whole text.
function pageParts(conn, changes) {
  const budget = partBudget(conn);
  const cut = (sizeOf, bytesOf) => {
    const parts = cutIntoParts(changes, budget, { groupOf: (c) => c.dbVersion, sizeOf });
    return parts.map((part) => {
      const text = wire({ type: 'cr-sync-response', changes: part, dbVersion: 0 });
      return { part, text, bytes: bytesOf(text) };
    });
  };
  const parts = cut((c) => changeChars(c) + 1, changes.every(isAsciiChange) ? (text) => text.length : utf8ByteLength);
  if (parts.every(({ bytes }) => bytes <= budget + partScaffold)) return parts;
  return cut(jsonBytes, utf8ByteLength);
}

const asciiOrNone = (value) => typeof value !== 'string' || isAscii(value);
const isAsciiChange = (c) => asciiOrNone(c.table) && asciiOrNone(c.pk) && asciiOrNone(c.cid) && asciiOrNone(c.siteId) && asciiOrNone(c.val);

// ---- serving ----------------------------------------------------------------------

// The requester's site id. Another one than the one stored means other
// versions (its database was replaced, or a contact's other device asks): how
// far this side got with that key starts again from 0, and asks again.
function noteRequesterSite(context, key, siteId) {
  const { crSyncMap, session } = context;
  const entry = crSyncMap.get(key);
  if (!entry) {
    const fresh = { siteId, lastSeenVersion: 0 };
    crSyncMap.set(key, fresh);
    saveCrSyncState(session, key, fresh);
    return;
  }
  if (entry.siteId === siteId) return;
  const replaced = entry.siteId !== '' && entry.lastSeenVersion !== 0;
  entry.siteId = siteId;
  if (replaced) {
    session.log.sync.info(`site ID of ${id8(key)}... changed — its changes are asked for again from 0`);
    entry.lastSeenVersion = 0;
  }
  saveCrSyncState(session, key, entry);
  if (replaced) requestChanges(context, key);
}

// The changes of a page that the contact may have: rows of stored messages of
// its conversation as message sync would give them, without the own-device
// columns.
async function conversationChanges(context, key, page) {
  const { localPeerId, session } = context;
  const byPk = messageIdsByPk(page);
  const ids = Array.from(new Set(Array.from(byPk.values()).filter((id) => id !== null)));
  if (ids.length === 0) return [];
  const rows = (await session.commands.dbGetMessagesByIds({ ids })) ?? [];
  const given = new Set(rows.filter((r) => mayGiveToContact(r, localPeerId, key, (r.deliveryStatus ?? 0) >= 1)).map((r) => r.id));
  return page.filter((c) => c.table === 'messages' && !ownDeviceColumns.has(c.cid) && given.has(byPk.get(c.pk)));
}

function highestVersion(changes) {
  let top = -Infinity;
  for (const c of changes) if (c.dbVersion > top) top = c.dbVersion;
  return top;
}

// One serve: page after page of the feed from `sinceVersion`, each sent as
// soon as it is read, in parts of whole versions (the requester's progress
// after a part is the highest version in it), until maxServeBytes went out or
// the feed ends, while at most serveQueueBytes wait on the channel. It stops
// at the first part after which that much went and a version ends (a
// version too large for one part goes on to its end); the rest of the page
// comes with the next ask. A contact's pages hold only the rows of its
// conversation's messages (read by their keys, not found in the whole feed)
// and are filtered further; a page of which nothing may go only leads on to
// the next. An empty answer is never sent.
// `conn`: the link the ask came on; the serve ends with it. `resend`: for
// a contact, the versions up to which it was sent before (`below`) and the
// record of what it was sent (the serving entry): a part at or below them,
// which it got already, goes only while its window of resends allows, and a
// serve stops where a version ends once it does not. -> {stoppedAt: the
// version up to which everything the requester may have went out (where the
// serve stopped, or the feed's end), sentTop: the highest version among the
// changes sent}, or null when the serve broke off.
async function serveOnce(context, key, siteId, sinceVersion, conn, resend) {
  const { localPeerId, session } = context;
  const own = isSelfKey(key);
  noteRequesterSite(context, key, siteId);
  const read = own
    ? (since) => session.commands.dbGetChangesSince({ peerSiteId: siteId, sinceVersion: since, tables: ownDeviceTables })
    : (since) =>
        session.commands.dbGetConversationChangesSince({ peerSiteId: siteId, sinceVersion: since, localPeerId, conversationPeerId: key });
  let since = sinceVersion;
  let sentBytes = 0;
  let sentTop = -Infinity;
  let sentLast = null;
  const served = (stoppedAt) => ({ stoppedAt, sentTop });
  // The next page is read while this one is cut and sent: the feed and the
  // sending take turns on different threads.
  let next = read(since);
  try {
    for (;;) {
      const page = (await next) ?? [];
      next = null;
      if (page.length === 0) return served(since);
      const top = highestVersion(page);
      const more = top > since;
      if (more) next = read(top);
      const changes = own ? page : await conversationChanges(context, key, page);
      if (changes.length > 0) {
        if (!conn?.isOpen) return null;
        const parts = pageParts(conn, changes);
        for (let i = 0; i < parts.length; i += 1) {
          const { part, text, bytes } = parts[i];
          const first = part[0].dbVersion;
          const again = resend !== null && first <= resend.below;
          if (again && first !== sentLast && !mayResend(resend.entry, session.clock.now())) return served(first - 1);
          if (conn.bufferedAmount > serveQueueBytes && !(await conn.waitForBuffered(serveQueueBytes / 2))) return null;
          if (!sendPart(conn, text, bytes)) return null;
          sentBytes += text.length;
          const last = part[part.length - 1].dbVersion;
          sentTop = Math.max(sentTop, last);
          sentLast = last;
          if (resend) noteSent(resend.entry, last, again ? text.length : 0);
          const versionEnds = i + 1 === parts.length || last !== parts[i + 1].part[0].dbVersion;
          if (sentBytes >= maxServeBytes && versionEnds) return served(last);
        }
      }
      since = top;
      if (!more) return served(since);
    }
  } catch (err) {
    session.log.sync.warn('failed to get changes:', err);
    requestMessageSync(context, key);
    return null;
  } finally {
    // A page read ahead that is not sent: its failure is no one's.
    next?.catch(() => {});
  }
}

function mayServe(context, key) {
  const { localPeerId, session } = context;
  if (isSelfKey(key) || (isAcceptedContact(session, key) && localPeerId)) return true;
  session.log.sync.warn(`not serving cr-sync-request from ${id8(key)}... (not an accepted contact)`);
  return false;
}

// The database version, or null where it cannot be read: every ask then
// counts as one after a write.
async function dbVersionOf(session) {
  try {
    return await session.commands.dbGetDbVersion();
  } catch {
    return null;
  }
}

// What the serves to one key keep: whether one runs, the ask that waits for
// it, the ask held by the rate, when the last ended; of the link they went
// out on: the link, the version the run of serves on it began from, where
// the last stopped, the highest version sent on it, the database version
// when the last began, and whether it was sent part of what it had been sent
// already; and, for a contact, of all its links: the highest version sent to
// it, and what it was sent again in the window of resends under way.
function servingOf(syncState, key) {
  let entry = syncState.serving.get(key);
  if (!entry) {
    entry = {
      running: false,
      next: null,
      held: null,
      endedAt: -Infinity,
      conn: null,
      from: 0,
      stoppedAt: null,
      sentTop: -Infinity,
      dbVersion: null,
      resent: false,
      keyTop: -Infinity,
      resends: { since: -Infinity, bytes: 0 },
    };
    syncState.serving.set(key, entry);
  }
  return entry;
}

// Whether the window of resends to a contact leaves room, the window
// starting afresh once its time is over.
function mayResend(entry, now) {
  const { resends } = entry;
  if (now - resends.since >= resendWindowMs) Object.assign(resends, { since: now, bytes: 0 });
  return resends.bytes < maxResentBytes;
}

function noteSent(entry, version, resentChars) {
  if (version > entry.keyTop) entry.keyTop = version;
  entry.resends.bytes += resentChars;
}

// An ask as it came: on which link, and whether a serve to the key ran then
// or had ended within answerQuietMs.
function askOf(context, key, siteId, sinceVersion) {
  const { clock, syncState } = context.session;
  const entry = servingOf(syncState, key);
  const during = entry.running || clock.now() - entry.endedAt <= answerQuietMs;
  return { context, siteId, sinceVersion, conn: context.connMgr.get(key) ?? null, during, own: isSelfKey(key) };
}

// Where an ask is answered from. On the link the last serve went out on,
// whatever site id the asker names (one link is one database):
// - an ask that came while that serve ran or just after it: from no
//   earlier than where it stopped (see "the answer to an ask");
// - a later one: what went out on the link is not sent again, so it too is
//   answered from where that serve stopped. An ask from between where the
//   serves on the link began and the highest version they sent comes from a
//   requester that applied part of what came and lost the rest (a part
//   failed to apply) or held some of it back (a contact's file offers past
//   their arrival bound, asked for again a second later): it is answered
//   from where it asks, an own device's once (what it loses again comes on
//   its next link), a contact's each time, as its window of resends allows.
//   An own device's ask after a write here since that serve began begins
//   anew from where it asks (a contact can write here at will: its chats
//   and receipts).
// Any other ask begins anew from where it asks. -> {since, fresh: the run
// of serves on the link begins anew, resend: it is a resend}.
function startOf(entry, ask, dbVersion) {
  const { conn, sinceVersion: from, during, own } = ask;
  const sameLink = conn !== null && conn === entry.conn && conn.isOpen && entry.stoppedAt !== null;
  const unchanged = !own || (dbVersion !== null && dbVersion === entry.dbVersion);
  if (sameLink && during) return { since: Math.max(from, entry.stoppedAt) };
  if (sameLink && unchanged) {
    if ((own && entry.resent) || from <= entry.from || from >= entry.sentTop) return { since: Math.max(from, entry.stoppedAt) };
    return { since: from, resend: true };
  }
  return { since: from, fresh: true };
}

// One serve per key at a time. Asks that come in meanwhile are answered
// once after it, with the newest of them. A requester sends any other ask
// only once its answer has been quiet for answerQuietMs after its last part
// was applied, which was after the serve's last part reached it: such an ask
// comes later than that.
async function serveAsk(key, ask) {
  const { clock, syncState } = ask.context.session;
  const entry = servingOf(syncState, key);
  entry.next = ask;
  if (entry.running) return;
  entry.running = true;
  try {
    while (entry.next) {
      const next = entry.next;
      const { context, siteId, conn } = next;
      entry.next = null;
      if (!mayServe(context, key)) {
        entry.stoppedAt = null;
        continue;
      }
      const dbVersion = next.own ? await dbVersionOf(context.session) : null;
      const start = startOf(entry, next, dbVersion);
      // A contact's ask for what it was sent already, past its window of
      // resends, waits for the window's end.
      if (!next.own && start.since < entry.keyTop && !mayResend(entry, clock.now())) {
        holdAsk(key, next);
        continue;
      }
      entry.dbVersion = dbVersion;
      if (start.fresh) Object.assign(entry, { conn, from: start.since, sentTop: -Infinity, resent: false });
      if (start.resend) entry.resent = true;
      const resend = next.own ? null : { below: entry.keyTop, entry };
      const served = await serveOnce(context, key, siteId, start.since, conn, resend);
      entry.stoppedAt = served?.stoppedAt ?? null;
      if (served) entry.sentTop = Math.max(entry.sentTop, served.sentTop);
    }
  } finally {
    entry.running = false;
    entry.endedAt = clock.now();
  }
}

export function serveChangeSet(context, key, siteId, sinceVersion) {
  return serveAsk(key, askOf(context, key, siteId, sinceVersion));
}

// An ask over the rate is held, never dropped: its asker would end its
// answer after the quiet time and not ask again. The asks held in one window
// are answered once when the rate allows, as the newest of them, from where
// it would have been had it come in time. A contact's ask past its window of
// resends is held the same way, a second at a time, until the window is over.
function holdAsk(key, ask) {
  const { clock, limits, syncState } = ask.context.session;
  const entry = servingOf(syncState, key);
  const waiting = entry.held !== null;
  entry.held = ask;
  if (waiting) return;
  clock.setTimeout(() => {
    const held = entry.held;
    entry.held = null;
    // A link that closed meanwhile: its asker asks again on the next one.
    if (!held.conn?.isOpen) return;
    if (limits.checkRateLimit(key, 'cr-sync-request')) serveAsk(key, held);
    else holdAsk(key, held);
  }, rateWindowMs);
}

// ---- applying ---------------------------------------------------------------------

function costOf(change) {
  return change.table.length + change.pk.length + change.cid.length + (change.val ? change.val.length : 0) + changeCostOverhead;
}

// The changes that may be applied, in order, with a warning for each refused one.
function validChanges(log, key, changes) {
  const tables = syncTablesFor(key);
  const valid = [];
  for (const change of changes) {
    if (!isValidChange(change)) continue;
    if (!tables.includes(change.table)) {
      log.warn(`rejected change for disallowed table ${JSON.stringify(change.table)}`);
      continue;
    }
    if (typeof change.val === 'string' && change.val.length > maxValChars) {
      log.warn('rejected change with oversized val field');
      continue;
    }
    valid.push(change);
  }
  return valid;
}

// A change as the native apply also reads it: its fields in order, in an
// array. Without the names the text of a set on its way to the core is a
// third shorter, and is read faster there.
const changeFields = (c) => [c.table, c.pk, c.cid, c.val, c.colVersion, c.dbVersion, c.siteId, c.cl, c.seq];

// A key's parts go to the core as they come while fewer than
// appliesInFlight calls of that key's are out; those that come meanwhile
// wait and go in together, once one of those calls is done, in one call of
// at most maxGatheredChanges changes (a part larger than that alone), in the
// order they came: one transaction and one commit for them all. (A catch-up
// brings a part every few milliseconds; a call and a commit of each wrote
// the same pages of the tables again and again. A second call out keeps the
// core at work while the first one's answer comes back.) A failed call fails
// every part in it; what it got in before the failure stays, as for one
// part. -> a promise that settles with the call that holds `changes`.
// A key's entry stands while its calls run or wait.
function applyGathered(context, key, changes, purgeScope) {
  const { applies } = context.session.syncState;
  if (!applies.has(key)) applies.set(key, { out: 0, waiting: [] });
  const entry = applies.get(key);
  let call = entry.waiting.at(-1);
  if (!call || call.changes.length + changes.length > maxGatheredChanges) {
    call = { changes: [], purgeScope };
    call.done = new Promise((resolve, reject) => Object.assign(call, { resolve, reject }));
    entry.waiting.push(call);
  }
  for (const change of changes) call.changes.push(change);
  if (entry.out < appliesInFlight) sendApplies(context, applies, key, entry);
  return call.done;
}


async function sendApplies(context, applies, key, entry) {
  const { session } = context;
  entry.out += 1;
  while (entry.waiting.length > 0) {
    const call = entry.waiting.shift();
    try {
      const result = await session.commands.dbApplyChanges({ changes: call.changes, purgeScope: call.purgeScope });
      logRefusals(session, key, result);
      call.resolve(result);
    } catch (err) {
      call.reject(err);
    }
  }
  entry.out -= 1;
  if (entry.out === 0) applies.delete(key);
}


// The stores take in what the parts of one key brought, one refresh at a
// time: the parts applied while one runs gather into the next, which re-reads
// their messages at once and tells the screens once. (A catch-up applies a
// part every few milliseconds; a re-read and a render of the screens for each
// took about a tenth of it.) -> a promise that settles once a refresh that
// holds `what` ({ids, reactions, contacts}) has run, with its failure.
// A key's entry stands while its refreshes run.
function refreshAfterApply(context, key, what) {
  const { refreshes } = context.session.syncState;
  const idle = !refreshes.has(key);
  if (idle) refreshes.set(key, { next: null });
  const entry = refreshes.get(key);
  if (!entry.next) {
    const next = { ids: new Set(), reactions: false, contacts: false };
    next.done = new Promise((resolve, reject) => Object.assign(next, { resolve, reject }));
    entry.next = next;
  }
  const next = entry.next;
  next.context = context;
  for (const id of what.ids) next.ids.add(id);
  next.reactions ||= what.reactions;
  next.contacts ||= what.contacts;
  if (idle) runRefreshes(refreshes, key, entry);
  return next.done;
}

async function runRefreshes(refreshes, key, entry) {
  while (entry.next) {
    const batch = entry.next;
    entry.next = null;
    try {
      await refreshStores(key, batch);
      batch.resolve();
    } catch (err) {
      batch.reject(err);
    }
  }
  refreshes.delete(key);
}

async function refreshStores(key, { context, ids, reactions: reactionsChanged, contacts: contactsChanged }) {
  const { localPeerId, session } = context;
  // The re-read takes in the new rows too, so no load of the newest is needed.
  const messages = ids.size > 0 ? await session.messageStore.refreshMessages(Array.from(ids), localPeerId) : null;
  const reactions = reactionsChanged ? await session.reactionStore.reloadReactions() : null;
  if (contactsChanged) await session.contacts.reloadContacts();
  // What another own device wrote may be this device's to carry to a contact.
  if (isSelfKey(key) && (messages || reactions)) context.onOwnDeviceChanges?.({ messages, reactions });
}

// ---- offers held back ---------------------------------------------------------------

// The core takes a contact's new file offers at the live rate of their
// arrival and holds back the rest, naming the lowest version it held back.
// Until they are asked for again the key's state stays below that version,
// whatever the parts applied meanwhile bring (it goes back below it when a
// part applied before moved it past already), and no ask goes out before
// heldOffersAskMs after the last hold, when the bound's second has turned;
// that ask, from the state, goes out once the answer coming in has ended.
// Per key: the lowest version held back and the timer (null once it fired).
function holdOffers(context, key, version) {
  const { clock, log, syncState } = context.session;
  let held = syncState.heldOffers.get(key);
  if (!held) {
    held = { version, timer: null };
    syncState.heldOffers.set(key, held);
  }
  held.version = Math.min(held.version, version);
  if (held.timer) clock.clearTimeout(held.timer);
  else log.sync.info(`held back file offers from ${id8(key)} over their arrival rate — asked for again from version ${held.version}`);
  held.timer = clock.setTimeout(() => {
    held.timer = null;
    requestChanges(context, key);
  }, heldOffersAskMs);
}

// A link's end stops the wait for its ask: the next link asks from the
// state, which stays below what was held back.
export function stopHeldOffersAsk(session, key) {
  const held = session.syncState?.heldOffers.get(key);
  if (!held?.timer) return;
  session.clock.clearTimeout(held.timer);
  held.timer = null;
}

// `chars`: the length of the text the changes came in (as the serving side
// counts it), when known.
export function applyChangeSet(context, key, changes, chars = partChars(changes)) {
  const { crSyncMap, localPeerId, session } = context;
  const log = session.log.sync;
  const { failed } = session.syncState;
  return whileApplying(context, key, changes, chars, async (askForMore) => {
    // The parts after one that failed to apply would move the state past it:
    // they wait for the next ask, which starts before it again.
    if (failed.has(key)) return;
    try {
      const own = isSelfKey(key);
      if (!own && !isAcceptedContact(session, key)) {
        log.warn(`ignored cr-sync-response from non-contact ${id8(key)}`);
        return;
      }
      if (!own && !localPeerId) return;
      if (isHeldByKeyWarning(session, key)) {
        log.info(`ignored cr-sync-response from ${id8(key)} while its key warning stands`);
        return;
      }
      if (changes.length > maxResponseChanges) {
        log.warn(`rejected oversized cr-sync-response (${changes.length} changes) from ${id8(key)}`);
        return;
      }
      const valid = validChanges(log, key, changes);
      if (valid.length === 0) return;

      let total = 0;
      let keptCount = 0;
      for (const change of valid) {
        total += costOf(change);
        if (total <= applyCostBudget) keptCount += 1;
      }
      const truncated = keptCount < valid.length;
      if (truncated) log.warn(`truncated oversized changeset (${total} bytes) from ${id8(key)} — tail will be re-requested`);
      if (keptCount === 0) return;
      const kept = valid.slice(0, keptCount);

      const result = await applyGathered(context, key, kept.map(changeFields), own ? null : { localPeerId, conversationPeerId: key });
      if (Number.isSafeInteger(result?.heldVersion)) holdOffers(context, key, result.heldVersion);
      const held = session.syncState.heldOffers.get(key);

      // A part before this one failed while this one was on its way: what it
      // brought stays, the state does not move past the failed part.
      const entry = failed.has(key) ? null : crSyncMap.get(key);
      let advanced = false;
      if (entry) {
        const old = entry.lastSeenVersion;
        let next = truncated ? Math.max(old, valid[keptCount].dbVersion - 1) : Math.max(old, highestVersion(kept));
        if (held) next = Math.min(next, held.version - 1);
        entry.lastSeenVersion = next;
        advanced = next > old;
        saveCrSyncState(session, key, entry);
      }
      // Any answer that moved the state on may have more behind it: a serve
      // stops at 2 MiB, and a contact's filtered answers seldom fill a page.
      if (truncated && !advanced && entry) {
        log.warn(`changeset from ${id8(key)} exceeds 1MB within a single db_version — deferring tail to periodic sync`);
      } else if (advanced || (truncated && !crSyncMap.has(key))) {
        askForMore();
      }

      const ids = messageIdsOf(kept);
      if (!own && ids.length > 0) await markGivenBackDelivered(session, localPeerId, ids);
      await refreshAfterApply(context, key, {
        ids,
        reactions: own && kept.some((c) => c.table === 'message_reactions'),
        contacts: kept.some((c) => contactListTables.has(c.table)),
      });
    } catch (err) {
      failed.add(key);
      log.warn('failed to apply changes:', err);
    }
  });
}

// ---- handlers ---------------------------------------------------------------------

function rejectMessage(context, text) {
  context.session.log.webrtc.warn(text);
  context.session.metrics.count('webrtc.rejected', 1);
}

// Rated here, not by the dispatcher: an ask over the rate is held, not dropped.
export async function handleCrSyncRequestMessage(context, key, message) {
  const inRate = context.session.limits.checkRateLimit(key, 'cr-sync-request');
  if (!isNonEmptyString(message.siteId) || !isInteger(message.sinceVersion)) {
    rejectMessage(context, `rejected invalid cr-sync-request from ${id8(key)}`);
    return;
  }
  if (inRate) await serveChangeSet(context, key, message.siteId, message.sinceVersion);
  else holdAsk(key, askOf(context, key, message.siteId, message.sinceVersion));
}

export async function handleCrSyncResponseMessage(context, key, message, textLength) {
  if (!Array.isArray(message.changes)) {
    rejectMessage(context, `rejected invalid cr-sync-response from ${id8(key)}`);
    return;
  }
  await applyChangeSet(context, key, message.changes, textLength);
}

export function handleCrSyncPushMessage(context, key) {
  requestChanges(context, key);
}
