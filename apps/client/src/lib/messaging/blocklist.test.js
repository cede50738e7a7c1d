import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls = [];
let failing = new Set();
let rows = [];
vi.mock('../native/invoke.js', () => ({
  invoke: vi.fn(async (name, args) => {
    calls.push([name, args]);
    if (failing.has(name)) throw `${name} failed: disk I/O error`;
    return name === 'db_get_blocked_peers' ? rows : null;
  }),
}));

const blocklist = await import('./blocklist.js');

beforeEach(() => {
  calls.length = 0;
  failing = new Set();
  rows = [];
  blocklist.resetBlocklistForTests();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('block list', () => {
  it('writes the database first, then memory, then notifies and runs the block callback', async () => {
    const order = [];
    blocklist.setBlockCallback((id) => order.push(`callback ${id}`));
    const unsubscribe = blocklist.subscribe(() => order.push(`notified, blocked=${blocklist.isBlocked('abcd')}`));
    await blocklist.blockPeer('ABCD ', 'spam');
    unsubscribe();
    expect(calls).toEqual([['db_block_peer', { peerId: 'abcd', reason: 'spam' }]]);
    expect(order).toEqual(['notified, blocked=true', 'callback abcd']);
    expect(blocklist.isBlocked('AbCd')).toBe(true);
  });

  it('leaves the peer unblocked and its connection alone when the write fails', async () => {
    failing.add('db_block_peer');
    const onBlock = vi.fn();
    blocklist.setBlockCallback(onBlock);
    const version = blocklist.getVersion();
    await blocklist.blockPeer('abcd');
    expect(blocklist.isBlocked('abcd')).toBe(false);
    expect(onBlock).not.toHaveBeenCalled();
    expect(blocklist.getVersion()).toBe(version);
    expect(console.warn).toHaveBeenCalledWith('[db]', 'failed to block peer:', 'db_block_peer failed: disk I/O error');
  });

  it('reports with the reason "reported" when none is given', async () => {
    await blocklist.reportPeer('p1', '');
    await blocklist.reportPeer('p2', 'abuse');
    expect(calls.map(([, a]) => a.reason)).toEqual(['reported', 'abuse']);
  });

  it('keeps a peer blocked when the unblock write fails', async () => {
    await blocklist.blockPeer('p1');
    failing.add('db_unblock_peer');
    await blocklist.unblockPeer('p1');
    expect(blocklist.isBlocked('p1')).toBe(true);
    failing.clear();
    await blocklist.unblockPeer('P1');
    expect(blocklist.isBlocked('p1')).toBe(false);
  });

  it('loads the database rows, newest first', async () => {
    await blocklist.blockPeer('stale');
    rows = [
      { peerId: 'old', blockedAt: 10, reason: '' },
      { peerId: 'new', blockedAt: 30, reason: 'x' },
      { peerId: 'mid', blockedAt: 20, reason: '' },
    ];
    await blocklist.loadBlocklist();
    expect(blocklist.getBlockedPeers().map((r) => r.peerId)).toEqual(['new', 'mid', 'old']);
    expect(blocklist.isBlocked('stale')).toBe(false);
    expect(console.log).toHaveBeenCalledWith('[db]', 'loaded 3 blocked peer(s)');
  });

  it('keeps the list when loading fails', async () => {
    await blocklist.blockPeer('kept');
    failing.add('db_get_blocked_peers');
    await blocklist.loadBlocklist();
    expect(blocklist.isBlocked('kept')).toBe(true);
  });
});
