// The user's own shared folders and who may see each.
import { createStore } from '../platform/store.js';

/**
 * The own shares (id -> ShareRow, in the order loaded, then added) and
 * grants, written through to the native commands; a failed write is logged
 * and the memory keeps the change.
 */
export function createShareStore({ commands, log, clock, newShareId = () => globalThis.crypto.randomUUID() }) {
  const notifier = createStore();
  let shares = new Map();
  let grants = [];

  const persist = (promise, failure) => promise.catch((err) => log.db.error(failure, err));

  async function loadShares() {
    try {
      const [rows, grantRows] = await Promise.all([commands.dbGetShares(), commands.dbGetShareGrants()]);
      shares = new Map((rows ?? []).map((r) => [r.id, r]));
      grants = grantRows ?? [];
      notifier.notify();
    } catch (err) {
      log.db.error('failed to load shares:', err);
    }
  }

  function addShare(rootPath, label) {
    const row = { id: newShareId(), rootPath, label, createdAt: clock.now() };
    shares = new Map(shares).set(row.id, row);
    notifier.notify();
    persist(commands.dbAddShare({ id: row.id, rootPath, label }), 'failed to persist share:');
    return row;
  }

  function removeShare(id) {
    const next = new Map(shares);
    next.delete(id);
    shares = next;
    grants = grants.filter((g) => g.shareId !== id);
    notifier.notify();
    return persist(commands.dbRemoveShare({ id }), 'failed to remove share:');
  }

  function isShareGranted(shareId, peerId) {
    return grants.some((g) => g.shareId === shareId && g.peerId === peerId);
  }

  function grantShareAccess(shareId, peerId) {
    if (!isShareGranted(shareId, peerId)) {
      grants = [...grants, { shareId, peerId, perms: 'browse', grantedAt: clock.now() }];
      notifier.notify();
    }
    return persist(commands.dbGrantShareAccess({ shareId, peerId }), 'failed to grant share access:');
  }

  // Every grant of `peerId` ends: the peer was removed or blocked. The
  // native removal and block delete its grant rows in their own transaction;
  // `revokeNatively` revokes each one natively as well, for a removal that
  // came by sync from another own device, where those commands did not run.
  function dropPeerGrants(peerId, { revokeNatively = false } = {}) {
    const ended = grants.filter((g) => g.peerId === peerId);
    if (ended.length === 0) return Promise.resolve();
    grants = grants.filter((g) => g.peerId !== peerId);
    notifier.notify();
    if (!revokeNatively) return Promise.resolve();
    return Promise.all(
      ended.map((g) => persist(commands.dbRevokeShareAccess({ shareId: g.shareId, peerId }), 'failed to revoke share access:')),
    );
  }

  function revokeShareAccess(shareId, peerId) {
    grants = grants.filter((g) => !(g.shareId === shareId && g.peerId === peerId));
    notifier.notify();
    return persist(commands.dbRevokeShareAccess({ shareId, peerId }), 'failed to revoke share access:');
  }

  return {
    loadShares,
    addShare,
    removeShare,
    grantShareAccess,
    revokeShareAccess,
    dropPeerGrants,
    isShareGranted,
    listShares: () => Array.from(shares.values()),
    getShare: (id) => shares.get(id) ?? null,
    grantsOfShare: (shareId) => grants.filter((g) => g.shareId === shareId),
    granteesOf: (shareId) => grants.filter((g) => g.shareId === shareId).map((g) => g.peerId),
    // {id, label} of the shares granted to the peer, in share order.
    sharesGrantedTo: (peerId) =>
      Array.from(shares.values())
        .filter((s) => isShareGranted(s.id, peerId))
        .map((s) => ({ id: s.id, label: s.label })),
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
