import { describe, expect, it } from 'vitest';
import { formatBytes, formatCallDuration, formatDayLabel, formatTime } from './format.js';

const at = (y, m, d, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();

describe('formatDayLabel', () => {
  const now = at(2025, 3, 12, 0, 30); // a Wednesday, just after midnight
  const weekday = (ms) => new Date(ms).toLocaleDateString(undefined, { weekday: 'long' });

  it.each([
    ['earlier today', at(2025, 3, 12, 0, 1), 'Today'],
    ['late yesterday', at(2025, 3, 11, 23, 59), 'Yesterday'],
  ])('%s', (_, ms, want) => {
    expect(formatDayLabel(ms, now)).toBe(want);
  });

  it('counts calendar days across a clock change', () => {
    const zone = process.env.TZ;
    process.env.TZ = 'America/New_York'; // clocks went forward on 9 March 2025
    try {
      expect(formatDayLabel(at(2025, 3, 9, 1), at(2025, 3, 10, 0, 30))).toBe('Yesterday');
      expect(formatDayLabel(at(2025, 11, 1, 23), at(2025, 11, 3, 0, 10))).toBe(weekday(at(2025, 11, 1, 23)));
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });

  it('names the weekday within six days, future days included, then the date', () => {
    expect(formatDayLabel(at(2025, 3, 6), now)).toBe(weekday(at(2025, 3, 6)));
    expect(formatDayLabel(at(2025, 3, 14), now)).toBe(weekday(at(2025, 3, 14)));
    const lastWeek = formatDayLabel(at(2025, 3, 5), at(2025, 3, 12, 20));
    expect(lastWeek).not.toBe(weekday(at(2025, 3, 5)));
    expect(lastWeek).toContain('5');
    expect(lastWeek).not.toContain('2025');
    expect(formatDayLabel(at(2024, 12, 30), now)).toContain('2024');
  });
});

describe('formatTime', () => {
  it('writes hour and minute with two digits', () => {
    const text = formatTime(at(2025, 1, 2, 9, 5));
    expect(text).toMatch(/0?9.05/);
  });
});

describe('formatBytes and formatCallDuration', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KiB'],
    [1536, '1.5 KiB'],
    [1048575, '1 MiB'],
    [1048576, '1 MiB'],
    [50 * 1024 ** 2, '50 MiB'],
    [209715200, '200 MiB'],
    [209715201, '200 MiB'],
    [52 * 1024 ** 2 + 400 * 1024, '52.4 MiB'],
    [3.25 * 1024 ** 3, '3.3 GiB'],
    [5 * 1024 ** 3, '5 GiB'],
  ])('formatBytes(%d) = %s', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });

  it.each([
    [0, '0s'],
    [999, '0s'],
    [59000, '59s'],
    [65000, '1m 5s'],
    [3600000, '1h 0m 0s'],
    [(25 * 3600 + 61) * 1000, '25h 1m 1s'],
  ])('formatCallDuration(%d) = %s', (ms, want) => {
    expect(formatCallDuration(ms)).toBe(want);
  });
});
