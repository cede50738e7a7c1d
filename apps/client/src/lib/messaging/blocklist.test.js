import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createBlocklist } from './blocklist.js';
import { recordingLog, scriptedCommands } from '../../testing/fakes.js';

let failing;
let rows;
let calls;
let log;
let blocklist;

beforeEach(() => {
  failing = new Set();
  rows = [];
  log = recordingLog();
  const scripted = scriptedCommands((name) => {
    if (failing.has(name)) throw `${name} failed: disk I/O error`;
    return name === 'db_get_blocked_peers' ? rows : null;
  });
  calls = scripted.calls;
  blocklist = createBlocklist({ commands: scripted.commands, log, clock: { now: () => 1700000000000 } });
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
    expect(blocklist.getBlockedPeers()).toEqual([{ peerId: 'abcd', blockedAt: 1700000000000, reason: 'spam' }]);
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
    expect(log.lines).toEqual([['warn', '[db]', 'failed to block peer:', 'db_block_peer failed: disk I/O error']]);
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
    expect(log.lines).toContainEqual(['warn', '[db]', 'failed to unblock peer:', 'db_unblock_peer failed: disk I/O error']);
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
    expect(log.lines).toContainEqual(['info', '[db]', 'loaded 3 blocked peer(s)']);
  });

  it('keeps the list when loading fails', async () => {
    await blocklist.blockPeer('kept');
    failing.add('db_get_blocked_peers');
    await blocklist.loadBlocklist();
    expect(blocklist.isBlocked('kept')).toBe(true);
    expect(log.lines).toContainEqual(['warn', '[db]', 'failed to load blocklist:', 'db_get_blocked_peers failed: disk I/O error']);
  });
});
