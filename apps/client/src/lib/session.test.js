import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSession, leaveNetworkHook } from './session.js';
import { METRICS_KEY, metricsSaveIntervalMs } from './platform/metrics.js';
import { KNOWN_KEY } from './net/servers.js';
import { recordingLog, scriptedCommands, testDeps } from '../testing/fakes.js';

// One identity's side: its own native core, storage, window and log.
function side(blockedRows) {
  const scripted = scriptedCommands((name) => (name === 'db_get_blocked_peers' ? blockedRows : null));
  const deps = testDeps({ commands: scripted.commands, log: recordingLog() });
  return { deps, calls: scripted.calls, session: createSession(deps) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('two sessions side by side', () => {
  it('keep block lists, counters, crash reports and node lists apart', async () => {
    const a = side([{ peerId: 'peer-a', blockedAt: 1, reason: '' }]);
    const b = side([]);
    await a.session.blocklist.loadBlocklist();
    await b.session.blocklist.loadBlocklist();
    await b.session.blocklist.blockPeer('peer-b', 'spam');
    expect([a.session.blocklist.isBlocked('peer-a'), a.session.blocklist.isBlocked('peer-b')]).toEqual([true, false]);
    expect([b.session.blocklist.isBlocked('peer-a'), b.session.blocklist.isBlocked('peer-b')]).toEqual([false, true]);
    expect(b.calls).toContainEqual(['db_block_peer', { peerId: 'peer-b', reason: 'spam' }]);
    expect(a.calls.map(([name]) => name)).toEqual(['db_get_blocked_peers']);

    a.session.metrics.count('webrtc.rejected');
    a.session.metrics.count('webrtc.rejected');
    b.session.metrics.count('messages.sent');
    expect([a.session.metrics.get('webrtc.rejected'), b.session.metrics.get('webrtc.rejected')]).toEqual([2, 0]);

    await a.session.crashReports.recordCrashReport('boom', '', 'sidebar');
    expect([a.session.crashReports.getCrashReports().length, b.session.crashReports.getCrashReports().length]).toEqual([1, 0]);
    expect(a.calls.map(([name]) => name)).toContain('db_add_crash_report');

    a.session.servers.addKnownServers(['wss://a.example'], { trusted: true });
    expect(a.session.servers.getKnownServers()).toEqual(['wss://node.example.org', 'wss://a.example']);
    expect(b.session.servers.getKnownServers()).toEqual(['wss://node.example.org']);
    expect(b.deps.storage.read(KNOWN_KEY)).toBeNull();

    a.session.close();
    b.session.close();
  });

  it('closing one stops its timers and page listener and leaves the other running', () => {
    const a = side([]);
    const b = side([]);
    expect(vi.getTimerCount()).toBe(2);
    a.session.metrics.count('x');
    b.session.metrics.count('y');

    a.session.close();
    expect(a.session.isClosed()).toBe(true);
    expect(vi.getTimerCount()).toBe(1);
    expect(JSON.parse(a.deps.storage.read(METRICS_KEY))).toEqual([['x', 1]]); // saved once more on close
    a.session.metrics.count('x');
    a.deps.window.dispatchEvent(new Event('pagehide'));
    vi.advanceTimersByTime(metricsSaveIntervalMs);
    expect(JSON.parse(a.deps.storage.read(METRICS_KEY))).toEqual([['x', 1]]);
    expect(JSON.parse(b.deps.storage.read(METRICS_KEY))).toEqual([['y', 1]]);

    // Timers asked of a closed session's clock never start.
    a.session.clock.setTimeout(() => { throw new Error('ran after close'); }, 10);
    vi.advanceTimersByTime(100);
    b.session.close();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('gives the page the call the desktop host makes before it quits: it stops the network of its session alone, and goes with the session', () => {
    const a = side([]);
    const b = side([]);
    a.session.network.start();
    b.session.network.start();
    a.deps.window[leaveNetworkHook]();
    expect([a.session.network.isRunning(), b.session.network.isRunning()]).toEqual([false, true]);
    a.session.close();
    expect(leaveNetworkHook in a.deps.window).toBe(false);
    b.session.close();
  });

  it('stops a ringing call when closed', () => {
    const a = side([]);
    a.session.sounds.startRingtone('incoming');
    const [player] = a.deps.Audio.players;
    expect(player.paused).toBe(false);
    a.session.close();
    expect(player.paused).toBe(true);
    expect(a.session.sounds.isRinging()).toBe(false);
  });

  it('reads stored counters when it opens', () => {
    const deps = testDeps();
    deps.storage.write(METRICS_KEY, JSON.stringify([['messages.sent', 4]]));
    const session = createSession(deps);
    expect(session.metrics.get('messages.sent')).toBe(4);
    session.close();
  });
});
