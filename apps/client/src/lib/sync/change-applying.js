// The applying side of change sync: a "cr-sync-response" part checked change
// by change, handed to the core (db_apply_changes, with the purge scope of a
// contact's conversation), the key's progress moved on, and the stores told
// of what came. Per key the session's sync state holds the calls to the core
// under way or waiting (`applies`) and the refresh of the stores after them
// (`refreshes`).
//
// What one part brings is bounded before it gets here: the dispatcher takes
// no text over maxPeerMessageBytes, and the text of each change holds its
// table, key, column and value.
import { isSelfKey } from '../net/presence.js';
import { id8 } from '../platform/log.js';
import { holdOffers, whileApplying } from './change-asking.js';
import { saveCrSyncState } from './change-sync-states.js';
import { contactListTables, highestVersion, isAcceptedContact, isValidChange, maxResponseChanges, maxValChars, messageIdsOf, partChars, syncTablesFor } from './changes.js';
import { isHeldByKeyWarning, logRefusals, markGivenBackDelivered } from './message-sync.js';

// The most changes that parts applied together go in with, and the calls of
// one key's parts out at once (see applyGathered).
export const maxGatheredChanges = maxResponseChanges;
const appliesInFlight = 2;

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

      const result = await applyGathered(context, key, valid.map(changeFields), own ? null : { localPeerId, conversationPeerId: key });
      if (Number.isSafeInteger(result?.heldVersion)) holdOffers(context, key, result.heldVersion);
      const held = session.syncState.heldOffers.get(key);

      // A part before this one failed while this one was on its way: what it
      // brought stays, the state does not move past the failed part.
      const entry = failed.has(key) ? null : crSyncMap.get(key);
      let advanced = false;
      if (entry) {
        const old = entry.lastSeenVersion;
        let next = Math.max(old, highestVersion(valid));
        if (held) next = Math.min(next, held.version - 1);
        entry.lastSeenVersion = next;
        advanced = next > old;
        saveCrSyncState(session, key, entry);
      }
      // Any answer that moved the state on may have more behind it: a serve
      // stops after maxServeBytes, and a contact's filtered answers seldom
      // fill a page.
      if (advanced) askForMore();

      const ids = messageIdsOf(valid);
      if (!own && ids.length > 0) await markGivenBackDelivered(session, localPeerId, ids);
      await refreshAfterApply(context, key, {
        ids,
        reactions: own && valid.some((c) => c.table === 'message_reactions'),
        contacts: valid.some((c) => contactListTables.has(c.table)),
      });
    } catch (err) {
      failed.add(key);
      log.warn('failed to apply changes:', err);
    }
  });
}
