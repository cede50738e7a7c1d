import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createPeerLimits,
  editSeenKey,
  isFiniteNumber,
  isInteger,
  isNonEmptyString,
  isPublicKeyHex,
  isString,
  isStringArray,
  isWithinPeerMessageSize,
  utf8ByteLength,
} from './limits.js';
import { fakeMetrics } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function limits() {
  const metrics = fakeMetrics();
  return { ...createPeerLimits({ clock: createClock(), metrics }), metrics };
}

const run = (check, n) => Array.from({ length: n }, () => check());

describe('rate limits', () => {
  it('passes 20 "typing" in a window, drops and counts the 21st, opens a new window 1000 ms after the first', () => {
    const l = limits();
    expect(run(() => l.checkRateLimit('p', 'typing'), 21)).toEqual([...Array(20).fill(true), false]);
    expect(l.metrics.get('webrtc.rate_limited')).toBe(1);
    vi.advanceTimersByTime(999);
    expect(l.checkRateLimit('p', 'typing')).toBe(false);
    vi.advanceTimersByTime(1);
    expect(l.checkRateLimit('p', 'typing')).toBe(true);
    expect(l.metrics.get('webrtc.rate_limited')).toBe(2);
  });

  it.each([
    ['typing', 20],
    ['message-reaction', 30],
    ['message-read', 60],
    ['message-delivered', 60],
    ['call', 10],
    ['presence', 10],
    ['key-rotated', 5],
    ['contact', 5],
    ['message-edit', 20],
    ['message-deleted', 20],
    ['stranger-chat', 5],
    ['file-offer', 10],
    ['share-request', 10],
    ['cr-sync-request', 10],
  ])('"%s" passes %i in a window from one peer and refuses the next', (kind, max) => {
    const l = limits();
    expect(run(() => l.checkRateLimit('p', kind), max + 1)).toEqual([...Array(max).fill(true), false]);
    expect(l.checkRateLimit('q', kind)).toBe(true);
  });

  it('the call kind is one window of 10 for all four call types; other kinds and peers are separate', () => {
    const l = limits();
    // the dispatcher checks every call type under the kind "call"
    expect(run(() => l.checkRateLimit('p', 'call'), 11).filter(Boolean)).toHaveLength(10);
    expect(l.checkRateLimit('p', 'presence')).toBe(true);
    expect(l.checkRateLimit('q', 'call')).toBe(true);
    expect(run(() => l.checkRateLimit('p', 'chat'), 1000).every(Boolean)).toBe(true);
  });

  it('keeps at most 500 keys: the first-entered goes when all are recent, stale ones go first', () => {
    const l = limits();
    for (let i = 0; i < 500; i += 1) l.checkRateLimit(`p${i}`, 'typing');
    run(() => l.checkRateLimit('p0', 'typing'), 19); // p0 now at its limit
    l.checkRateLimit('new', 'typing');
    expect(l.checkRateLimit('p0', 'typing')).toBe(true); // p0 was dropped and starts over

    const m = limits();
    for (let i = 0; i < 250; i += 1) m.checkRateLimit(`old${i}`, 'typing');
    vi.advanceTimersByTime(60001);
    for (let i = 0; i < 250; i += 1) m.checkRateLimit(`p${i}`, 'typing');
    run(() => m.checkRateLimit('p0', 'typing'), 19);
    m.checkRateLimit('new', 'typing');
    expect(m.checkRateLimit('p0', 'typing')).toBe(false); // the stale keys went, p0 stayed
  });
});

describe('duplicate filter', () => {
  it('a key seen again within 300 s is a repeat; at 300000 ms it is recorded anew without the repeat extending it', () => {
    const l = limits();
    expect(l.seenRecently('k')).toBe(false);
    vi.advanceTimersByTime(299999);
    expect(l.seenRecently('k')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(l.seenRecently('k')).toBe(false);
  });

  it('keeps at most 10000 keys, dropping the first-entered', () => {
    const l = limits();
    for (let i = 0; i < 10001; i += 1) l.seenRecently(`k${i}`);
    expect(l.seenRecently('k10000')).toBe(true);
    expect(l.seenRecently('k1')).toBe(true);
    expect(l.seenRecently('k0')).toBe(false);
  });

  it('the edit key carries the SHA-256 of the body, not the body', async () => {
    vi.useRealTimers();
    const key = await editSeenKey('peer', 'm1', 'x'.repeat(35000));
    expect(key).toMatch(/^edit:peer:m1:[0-9a-f]{64}$/);
    expect(await editSeenKey('peer', 'm1', 'abc')).toBe(
      'edit:peer:m1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    );
  });
});

describe('validators', () => {
  it.each([
    [isPublicKeyHex, 'aB'.repeat(32), true],
    [isPublicKeyHex, 'a'.repeat(63), false],
    [isPublicKeyHex, 'a'.repeat(65), false],
    [isPublicKeyHex, 'g'.repeat(64), false],
    [isNonEmptyString, '', false],
    [isNonEmptyString, 'x', true],
    [isString, '', true],
    [isString, 1, false],
    [isFiniteNumber, NaN, false],
    [isFiniteNumber, Infinity, false],
    [isFiniteNumber, -2.5, true],
    [isInteger, 5.0, true],
    [isInteger, 5.5, false],
    [isInteger, '5', false],
    [isStringArray, [], true],
    [isStringArray, ['', 'a'], true],
    [isStringArray, ['a', 1], false],
    [isStringArray, Array(1000).fill('a'), true],
    [isStringArray, Array(1001).fill('a'), false],
  ])('%o(%j) = %s', (fn, value, ok) => {
    expect(fn(value)).toBe(ok);
  });

  it('isStringArray takes its own bound', () => {
    expect(isStringArray(Array(5000).fill('a'), 5000)).toBe(true);
    expect(isStringArray(Array(5001).fill('a'), 5000)).toBe(false);
  });
});

describe('size check of a received text', () => {
  it.each([
    ['524288 ASCII characters', 'a'.repeat(524288), true],
    ['524289 ASCII characters', 'a'.repeat(524289), false],
    ['200000 three-byte characters', '€'.repeat(200000), false],
    ['174762 three-byte characters', '€'.repeat(174762), true],
    ['174763 three-byte characters', '€'.repeat(174763), false],
    ['262143 ASCII characters and one of three bytes', `${'a'.repeat(262143)}€`, true],
    ['524286 ASCII characters and one of three bytes', `${'a'.repeat(524286)}€`, false],
  ])('%s passes: %s', (_, text, ok) => {
    expect(isWithinPeerMessageSize(text)).toBe(ok);
  });

  it('counts UTF-8 bytes as the encoder does, lone surrogates included', () => {
    const chunk = `{"type":"file-chunk","data":"${'QUJD+/'.repeat(1000)}=="}`;
    // A long text is encoded a stretch at a time: pairs and lone surrogates
    // across the stretches' ends.
    const long = `${'a'.repeat(65535)}😀\ud800${'😀'.repeat(40000)}\udc00${'€'.repeat(30000)}`;
    for (const text of ['', 'a', '\u007f', '\u0080', 'é', '€', '😀', '\ud800', 'x\udc00y', '\ud83d\ude00\ud83d', chunk, `${chunk}é`, `é${chunk}`, long, long.slice(1)]) {
      expect(utf8ByteLength(text)).toBe(new TextEncoder().encode(text).length);
    }
  });
});
