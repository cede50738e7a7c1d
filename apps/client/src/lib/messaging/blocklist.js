// Peers whose messages are dropped and who are never dialled. The database is
// written first; memory follows only when that write succeeded.
import { createStore } from '../platform/store.js';
import { normalizePeerId } from '../net/peer-id.js';

export function createBlocklist({ commands, log, clock }) {
  const blocked = new Map();
  const notifier = createStore();
  let onBlock = null;

  function isBlocked(peerId) {
    return blocked.has(normalizePeerId(peerId));
  }

  // Newest first.
  function getBlockedPeers() {
    return Array.from(blocked.values()).sort((a, b) => b.blockedAt - a.blockedAt);
  }

  // The network layer's hook: ends calls and connections with a blocked peer.
  function setBlockCallback(fn) {
    onBlock = typeof fn === 'function' ? fn : null;
  }

  async function blockPeer(peerId, reason = '') {
    const id = normalizePeerId(peerId);
    try {
      await commands.dbBlockPeer({ peerId: id, reason });
    } catch (err) {
      log.db.warn('failed to block peer:', err);
      return;
    }
    blocked.set(id, { peerId: id, blockedAt: clock.now(), reason });
    notifier.notify();
    onBlock?.(id);
  }

  function reportPeer(peerId, reason) {
    return blockPeer(peerId, reason || 'reported');
  }

  async function unblockPeer(peerId) {
    const id = normalizePeerId(peerId);
    try {
      await commands.dbUnblockPeer({ peerId: id });
    } catch (err) {
      log.db.warn('failed to unblock peer:', err);
      return;
    }
    blocked.delete(id);
    notifier.notify();
  }

  async function loadBlocklist() {
    let rows;
    try {
      rows = await commands.dbGetBlockedPeers();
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

  return {
    isBlocked,
    getBlockedPeers,
    blockPeer,
    reportPeer,
    unblockPeer,
    loadBlocklist,
    setBlockCallback,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
