import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  attributeSelfKey,
  createActivityTracker,
  createPeerPresenceStore,
  describePeer,
  deviceIdOfSelfKey,
  diffDeviceRoster,
  isSelfKey,
  offersToDevice,
  toSelfKey,
} from './presence.js';
import { recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('local presence', () => {
  function tracker() {
    const target = new EventTarget();
    const added = [];
    const realAdd = target.addEventListener.bind(target);
    target.addEventListener = (name, fn, options) => {
      added.push([name, options?.passive === true]);
      realAdd(name, fn, options);
    };
    const log = recordingLog();
    const t = createActivityTracker({ target, clock: createClock(), log });
    const changes = [];
    t.subscribeLocalStatus(() => changes.push(t.getLocalStatus()));
    return { t, target, added, log, changes };
  }

  it('turns away once at the first check after 300 s without input, and online at the next input', () => {
    const { t, target, log, changes } = tracker();
    t.startActivityTracking();
    vi.advanceTimersByTime(270000);
    expect(t.getLocalStatus()).toBe('online');
    vi.advanceTimersByTime(30000);
    expect(t.getLocalStatus()).toBe('away');
    vi.advanceTimersByTime(120000);
    expect(log.texts()).toEqual(['presence: local status → away']);
    target.dispatchEvent(new Event('mousemove'));
    target.dispatchEvent(new Event('keydown'));
    expect(changes).toEqual(['away', 'online']);
  });

  it('input keeps it online; focus counts as input', () => {
    const { t, target, changes } = tracker();
    t.startActivityTracking();
    for (let i = 0; i < 20; i += 1) {
      vi.advanceTimersByTime(60000);
      target.dispatchEvent(new Event(i % 2 ? 'focus' : 'scroll'));
    }
    expect(changes).toEqual([]);
  });

  it('installs the passive listeners once; the second start and a stopped tracker do nothing', () => {
    const { t, target, added, changes } = tracker();
    const stop = t.startActivityTracking();
    const again = t.startActivityTracking();
    expect(added).toEqual([
      ['mousemove', true], ['mousedown', true], ['keydown', true], ['touchstart', true], ['scroll', true], ['focus', false],
    ]);
    again();
    vi.advanceTimersByTime(330000);
    expect(t.getLocalStatus()).toBe('away');
    stop();
    target.dispatchEvent(new Event('mousemove'));
    expect(t.getLocalStatus()).toBe('away');
    expect(changes).toEqual(['away']);
  });
});

describe('peer presence store', () => {
  it('resolves connected peers to their report or "online", others to "connecting" or "offline"', () => {
    const s = createPeerPresenceStore();
    s.setPeerPresence('a', 'away');
    s.markConnecting('b');
    expect([s.resolvePresence('a', true), s.resolvePresence('c', true), s.resolvePresence('b', false), s.resolvePresence('a', false)])
      .toEqual(['away', 'online', 'connecting', 'offline']);
  });

  it('notifies only on real changes', () => {
    const s = createPeerPresenceStore();
    const notified = vi.fn();
    s.subscribe(notified);
    s.setPeerPresence('a', 'online');
    s.setPeerPresence('a', 'online', true);
    s.clearPeerPresence('a');
    s.clearPeerPresence('a');
    s.markConnecting('b');
    s.markConnecting('b');
    s.clearConnecting('b');
    s.clearConnecting('b');
    expect(notified).toHaveBeenCalledTimes(4);
    expect(s.getVersion()).toBe(4);
  });

  it('flags: only the value true counts; absent fields keep them; clearing the status keeps them', () => {
    const s = createPeerPresenceStore();
    s.setPeerPresence('a', 'online', true, true);
    s.setPeerPresence('a', 'away');
    s.clearPeerPresence('a');
    expect([s.isBotPeer('a'), s.usesNativeVoice('a')]).toEqual([true, true]);
    s.setPeerPresence('b', 'online', 'yes', 1);
    expect([s.isBotPeer('b'), s.usesNativeVoice('b')]).toEqual([false, false]);
  });

  it('the 501st key pushes out the first stored one', () => {
    const s = createPeerPresenceStore();
    for (let i = 0; i <= 500; i += 1) s.setPeerPresence(`k${i}`, 'away');
    expect(s.resolvePresence('k0', true)).toBe('online');
    expect(s.resolvePresence('k1', true)).toBe('away');
    expect(s.resolvePresence('k500', true)).toBe('away');
  });
});

describe('own-device keys', () => {
  const identity = { public_key: 'P'.repeat(64), display_name: '' };

  it('makes, tests, splits and attributes "self:" keys', () => {
    expect(toSelfKey('d1')).toBe('self:d1');
    expect([isSelfKey('self:d1'), isSelfKey('abc'), isSelfKey(undefined)]).toEqual([true, false, false]);
    expect(deviceIdOfSelfKey('self:d1')).toBe('d1');
    expect([attributeSelfKey('self:d1', 'own'), attributeSelfKey('peer', 'own')]).toEqual(['own', 'peer']);
  });

  it.each([
    ['an own device', 'self:d', 'x', identity, { name: 'You (another device)', avatarKey: identity.public_key }],
    ['an own device with a name', 'self:d', 'x', { ...identity, display_name: 'Ann' }, { name: 'Ann (another device)', avatarKey: identity.public_key }],
    ['a peer', 'peer', 'Bob', identity, { name: 'Bob', avatarKey: 'peer' }],
    ['an own device, identity unknown', 'self:d', 'x', null, { name: 'x', avatarKey: 'self:d' }],
  ])('describePeer: %s', (_, key, name, id, expected) => {
    expect(describePeer(key, name, id)).toEqual(expected);
  });

  it.each([
    ['a', 'b', true],
    ['b', 'a', false],
    ['a', 'a', false],
  ])('offersToDevice(%s, %s) = %s', (own, other, result) => {
    expect(offersToDevice(own, other)).toBe(result);
  });

  it('diffDeviceRoster: {A, B} and B, empty, own, B, C give {B, C}, added [C], removed [A]', () => {
    const { roster, added, removed } = diffDeviceRoster(new Set(['A', 'B']), ['B', '', 'own', 'B', 'C'], 'own');
    expect(Array.from(roster)).toEqual(['B', 'C']);
    expect(added).toEqual(['C']);
    expect(removed).toEqual(['A']);
  });
});
