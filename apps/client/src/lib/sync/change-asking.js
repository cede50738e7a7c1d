// The asking side of change sync: when a "cr-sync-request" goes out, the
// answer coming in to it (its parts, when it has ended, when to ask ahead),
// and the wait before file offers the core held back are asked for again.
// Per key its records live in the session's sync state: the answer coming
// in (`answers`), the offers held back (`heldOffers`), the keys whose answer
// failed to apply (`failed`).
import { isSelfKey } from '../net/presence.js';
import { wire } from '../net/wire.js';
import { id8 } from '../platform/log.js';
import { isAcceptedContact, isValidChange, maxResponseChanges, maxValChars, syncTablesFor } from './changes.js';
import { isHeldByKeyWarning, requestMessageSync } from './message-sync.js';

export const requestAttempts = 3;
export const requestRetryBaseMs = 1000;
// The requester asks again once it has received askAheadChars (counted as
// the lengths of the texts, as the serving side counts them) since its last
// ask (see "the answer to an ask").
export const askAheadChars = 2 * 1024 * 1024;
// How long after an apply held back file offers over their arrival bound
// they are asked for again: the bound counts a second of the core's clock,
// which has turned by then (see "offers held back").
export const heldOffersAskMs = 1000;
// How long an answer may pause before it counts as ended (see "the answer
// to an ask").
export const answerQuietMs = 250;
const answerLateMs = 50;

export function requestChanges(context, key, attempt = 1) {
  const { connMgr, localSiteId, session } = context;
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
// that the limits of the apply refuse whole, or one that failed to apply, no
// ask goes out until the answer has ended (no part came for answerQuietMs
// and all are applied), and that one starts from what was applied. A part
// that fails to apply stops the parts after it. From an ask until its answer
// ends any further ask (a push, say) waits for the end and then goes out
// once. The messages are the same; only their timing changes.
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
// whole, or null for a part that will not be (see applyChangeSet in
// change-applying.js).
function wholePartTop(context, key, changes) {
  const { localPeerId, session } = context;
  const own = isSelfKey(key);
  if ((!own && (!isAcceptedContact(session, key) || !localPeerId)) || changes.length > maxResponseChanges) return null;
  const tables = syncTablesFor(key);
  let top = -Infinity;
  for (const c of changes) {
    if (!isValidChange(c) || !tables.includes(c.table) || (typeof c.val === 'string' && c.val.length > maxValChars)) continue;
    if (c.dbVersion > top) top = c.dbVersion;
  }
  return top;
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
// part's text length as it came. `body` gets a call that notes more may
// wait behind the part.
export async function whileApplying(context, key, changes, chars, body) {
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

// ---- offers held back ---------------------------------------------------------------

// The core takes a contact's new file offers at the live rate of their
// arrival and holds back the rest, naming the lowest version it held back.
// Until they are asked for again the key's state stays below that version,
// whatever the parts applied meanwhile bring (it goes back below it when a
// part applied before moved it past already), and no ask goes out before
// heldOffersAskMs after the last hold, when the bound's second has turned;
// that ask, from the state, goes out once the answer coming in has ended.
// Per key: the lowest version held back and the timer (null once it fired).
export function holdOffers(context, key, version) {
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
