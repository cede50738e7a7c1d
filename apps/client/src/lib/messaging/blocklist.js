// Peers whose messages are dropped and who are never dialled. The database is
// written first; memory follows only when that write succeeded.
import { invoke } from '../native/invoke.js';
import { log } from '../platform/log.js';
import { createStore } from '../platform/store.js';
import { normalizePeerId } from '../net/peer-id.js';

const blocked = new Map();
const notifier = createStore();
let onBlock = null;

export const subscribe = notifier.subscribe;
export const getVersion = notifier.getVersion;

export function isBlocked(peerId) {
  return blocked.has(normalizePeerId(peerId));
}

export function getBlockedPeers() {
  return Array.from(blocked.values()).sort((a, b) => b.blockedAt - a.blockedAt);
}

export function setBlockCallback(fn) {
  onBlock = typeof fn === 'function' ? fn : null;
}

export async function blockPeer(peerId, reason = '') {
  const id = normalizePeerId(peerId);
  try {
    await invoke('db_block_peer', { peerId: id, reason });
  } catch (err) {
    log.db.warn('failed to block peer:', err);
    return;
  }
  blocked.set(id, { peerId: id, blockedAt: Date.now(), reason });
  notifier.notify();
  onBlock?.(id);
}

export function reportPeer(peerId, reason) {
  return blockPeer(peerId, reason || 'reported');
}

export async function unblockPeer(peerId) {
  const id = normalizePeerId(peerId);
  try {
    await invoke('db_unblock_peer', { peerId: id });
  } catch (err) {
    log.db.warn('failed to unblock peer:', err);
    return;
  }
  blocked.delete(id);
  notifier.notify();
}

export async function loadBlocklist() {
  let rows;
  try {
    rows = await invoke('db_get_blocked_peers', {});
  } catch (err) {
    log.db.warn('failed to load blocklist:', err);
    return;
  }
  blocked.clear();
  for (const row of Array.isArray(rows) ? rows : []) {
    if (!row || typeof row.peerId !== 'string') continue;
    const id = normalizePeerId(row.peerId);
    blocked.set(id, { peerId: id, blockedAt: Number(row.blockedAt) || 0, reason: row.reason ?? '' });
  }
  if (blocked.size > 0) log.db.info(`loaded ${blocked.size} blocked peer(s)`);
  notifier.notify();
}

// For tests: forget everything in memory.
export function resetBlocklistForTests() {
  blocked.clear();
  onBlock = null;
}
