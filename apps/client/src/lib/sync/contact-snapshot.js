// Contact lists kept equal between the user's own devices: each device sends
// its contacts and contact tombstones ("contact-sync-state") when a link to
// another of its devices opens and 300 ms after the last contact change, and
// the receiving device merges them last-writer-wins in its database. Never
// exchanged with contacts.
import { isNonEmptyString, maxDisplayNameChars } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { wire } from '../net/wire.js';
import { cutIntoParts, partBudget, sendInOrder } from './parts.js';

export const snapshotDelayMs = 300;
export const maxSnapshotEntries = 5000;
export const maxContactFieldChars = 32;

const isShortString = (v, max) => typeof v === 'string' && v.length <= max;

// Times must be safe integers: a fraction would fail the native reading of
// the whole merge.
export function isValidSnapshotContact(entry) {
  return (
    typeof entry === 'object' &&
    entry !== null &&
    isNonEmptyString(entry.peerId) &&
    isShortString(entry.displayName, maxDisplayNameChars) &&
    Number.isSafeInteger(entry.addedAt) &&
    Number.isSafeInteger(entry.updatedAt) &&
    isShortString(entry.status, maxContactFieldChars) &&
    isShortString(entry.direction, maxContactFieldChars)
  );
}

export function isValidSnapshotTombstone(entry) {
  return typeof entry === 'object' && entry !== null && isNonEmptyString(entry.peerId) && Number.isSafeInteger(entry.deletedAt);
}

export async function buildContactSnapshot(commands) {
  const rows = (await commands.dbGetContacts()) ?? [];
  const tombstones = (await commands.dbGetContactTombstones()) ?? [];
  const contacts = rows.map(({ peerId, displayName, addedAt, updatedAt, status, direction }) => ({
    peerId,
    displayName,
    addedAt,
    updatedAt: updatedAt ?? 0,
    status,
    direction,
  }));
  return { contacts, tombstones };
}

// The snapshot in parts that each fit the link: the tombstones first, so that
// no part brings back a contact that a later part would remove.
function snapshotParts(conn, { contacts, tombstones }) {
  const entries = [...tombstones.map((t) => ['t', t]), ...contacts.map((c) => ['c', c])];
  const parts = cutIntoParts(entries, partBudget(conn), { maxItems: maxSnapshotEntries });
  return parts.map((part) =>
    wire({
      type: 'contact-sync-state',
      contacts: part.filter(([kind]) => kind === 'c').map(([, c]) => c),
      tombstones: part.filter(([kind]) => kind === 't').map(([, t]) => t),
    }),
  );
}

export async function sendContactSnapshot(context, key) {
  const { connMgr, session } = context;
  try {
    const snapshot = await buildContactSnapshot(session.commands);
    const conn = connMgr.get(key);
    if (!conn?.isOpen) return;
    sendInOrder(conn, snapshotParts(conn, snapshot));
    const { contacts, tombstones } = snapshot;
    session.log.sync.info(`sent contact snapshot (${contacts.length} contacts, ${tombstones.length} tombstones) to ${String(key).slice(0, 13)}...`);
  } catch (err) {
    session.log.sync.warn('failed to send contact snapshot:', err);
  }
}

// One timer for the session: a burst of contact changes sends one snapshot
// to each own device, 300 ms after the last.
export function scheduleContactSnapshots(context) {
  const { session } = context;
  const sync = session.syncState;
  if (!sync) return;
  if (sync.snapshotTimer !== null) session.clock.clearTimeout(sync.snapshotTimer);
  sync.snapshotTimer = session.clock.setTimeout(() => {
    sync.snapshotTimer = null;
    for (const key of context.connMgr.getConnectedPeerIds()) {
      if (isSelfKey(key)) sendContactSnapshot(context, key);
    }
  }, snapshotDelayMs);
}

// A merge that changed something reloads the store without the
// contacts-changed callback, so snapshots do not echo between devices.
export async function mergeContactSnapshot(session, contacts, tombstones) {
  try {
    const changed = await session.commands.dbMergeSyncedContacts({ contacts, tombstones });
    if (!changed) return;
    await session.contacts.reloadContacts();
    session.log.sync.info(`merged contact snapshot (${contacts.length} contacts, ${tombstones.length} tombstones) — cache reloaded`);
  } catch (err) {
    session.log.sync.warn('failed to merge contact snapshot:', err);
  }
}

export async function handleContactSyncStateMessage(context, key, message) {
  const { session } = context;
  const reject = (text) => {
    session.log.webrtc.warn(text);
    session.metrics.count('webrtc.rejected', 1);
  };
  if (!isSelfKey(key)) {
    reject(`rejected contact-sync-state from non-self peer ${String(key).slice(0, 8)}...`);
    return;
  }
  if (!context.identityRef?.current) return;
  const { contacts, tombstones } = message;
  if (!Array.isArray(contacts) || !Array.isArray(tombstones) || contacts.length > maxSnapshotEntries || tombstones.length > maxSnapshotEntries) {
    reject('rejected malformed contact-sync-state');
    return;
  }
  await mergeContactSnapshot(session, contacts.filter(isValidSnapshotContact), tombstones.filter(isValidSnapshotTombstone));
}
