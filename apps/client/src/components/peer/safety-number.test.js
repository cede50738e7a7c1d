import { describe, expect, it, vi } from 'vitest';
import { computeSafetyNumber, safetyNumberGroups } from './safety-number.js';

const A = '80a83bfb12ba0e16cf9d3eb14a07ec33b82e666ae9b23f12e71a4bc4b6e6efb2';
const B = '0cbdbca59f9b11f3c595cd0147b224f0288e7202dec6f16c4cf502cd8f20fdba';
const C = 'c0ffee'.padEnd(64, '1');

describe('computeSafetyNumber', () => {
  it('gives the fixed number of a known key pair, the same from both ends', async () => {
    const want = '83631 31758 56674 61836 40965 64843 75710 66762 02304 33259 82327 76315';
    expect(await computeSafetyNumber(A, B)).toBe(want);
    expect(await computeSafetyNumber(B, A)).toBe(want);
  });

  it('differs for another pair', async () => {
    expect(await computeSafetyNumber(A, C)).not.toBe(await computeSafetyNumber(A, B));
  });

  it('hashes the smaller key first, as UTF-8', async () => {
    const digest = vi.fn(async () => new Uint8Array(32).buffer);
    await computeSafetyNumber(A, B, { digest });
    const [algorithm, data] = digest.mock.calls[0];
    expect(algorithm).toBe('SHA-256');
    expect(new TextDecoder().decode(data)).toBe(B + A);
  });
});

describe('safetyNumberGroups', () => {
  const digest = (...first) => Uint8Array.from({ length: 32 }, (_, i) => first[i] ?? 0);

  it.each([
    ['255/255/240: N = 2^20 - 1', digest(255, 255, 240), '48575'],
    ['0/0/15: N = 0', digest(0, 0, 15), '00000'],
    ['1/2/3', digest(1, 2, 3), String(((1 << 12) | (2 << 4) | 0) % 100000).padStart(5, '0')],
  ])('%s', (_, d, first) => {
    const groups = safetyNumberGroups(d);
    expect(groups).toHaveLength(12);
    expect(groups[0]).toBe(first);
    expect(groups.every((g) => /^\d{5}$/.test(g))).toBe(true);
  });

  it('shares one byte between neighbouring groups and reads no byte past 24', () => {
    const d = digest();
    d[2] = 0xab; // low half of group 0, high byte of group 1
    d[25] = 0xff;
    const groups = safetyNumberGroups(d);
    expect(groups[0]).toBe(String(0xa).padStart(5, '0'));
    expect(groups[1]).toBe(String((0xab << 12) % 100000).padStart(5, '0'));
    expect(groups.slice(2)).toEqual(Array(10).fill('00000'));
  });
});
