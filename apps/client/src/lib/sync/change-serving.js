// The serving side of change sync: the answer to a "cr-sync-request", page
// after page of this database's changes in "cr-sync-response" parts of whole
// versions that fit the link; a contact gets only the rows of its
// conversation. Per key the serves keep one record in the session's sync
// state (`serving`, see servingOf).
import { isAscii, rateWindowMs, utf8ByteLength } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { wire } from '../net/wire.js';
import { ownDeviceColumns } from '../native/store-schema.js';
import { id8 } from '../platform/log.js';
import { answerQuietMs, requestChanges } from './change-asking.js';
import { saveCrSyncState } from './change-sync-states.js';
import { changeChars, highestVersion, isAcceptedContact, messageIdsByPk, ownDeviceTables, partScaffold } from './changes.js';
import { mayGiveToContact, requestMessageSync } from './message-sync.js';
import { cutIntoParts, jsonBytes, partBudget, sendPart } from './parts.js';

// What one serve sends before it waits for the next ask, counted as the
// lengths of the texts it sent (the requester asks again before that much
// came, see "the answer to an ask" in change-asking.js). A serve goes on
// while at most serveQueueBytes wait on the channel, well within the 16 MiB
// a data channel queues.
export const maxServeBytes = 8 * 1024 * 1024;
export const serveQueueBytes = 2 * 1024 * 1024;
// What a contact is sent again of what went out to it already, on any of
// its links: at most maxResentBytes (counted as the serve counts its texts)
// in resendWindowMs from the first of it (see serveOnce and serveAsk).
export const maxResentBytes = maxServeBytes;
export const resendWindowMs = 5 * 60 * 1000;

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

// An ask that came over the rate: held until the rate allows (see holdAsk).
export function holdChangeSetAsk(context, key, siteId, sinceVersion) {
  holdAsk(key, askOf(context, key, siteId, sinceVersion));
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

