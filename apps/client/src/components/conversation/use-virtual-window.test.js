import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import { computeVirtualWindow, fitWindow, useVirtualWindow } from './use-virtual-window.js';

afterEach(cleanup);

const box = (scrollTop, scrollHeight, clientHeight = 600) => ({ scrollTop, scrollHeight, clientHeight });

describe('computeVirtualWindow', () => {
  it.each([
    ['200 rows: all, no spacers', box(9000, 200 * 50), 200, { startIndex: 0, endIndex: 200, topPad: 0, bottomPad: 0 }],
    ['201 rows at the top', box(0, 201 * 50), 201, { startIndex: 0, endIndex: 32, topPad: 0, bottomPad: 169 * 50 }],
    ['201 rows scrolled', box(5000, 201 * 50), 201, { startIndex: 80, endIndex: 132, topPad: 80 * 50, bottomPad: 69 * 50 }],
    ['at the bottom', box(201 * 50 - 600, 201 * 50), 201, { startIndex: 169, endIndex: 201, topPad: 169 * 50, bottomPad: 0 }],
    // 10 px rows are estimated at 24 px: first visible row 2400 / 24 = 100, 25 visible
    ['estimate clamped to 24 px', box(2400, 1000 * 10), 1000, { startIndex: 80, endIndex: 145, topPad: 80 * 24, bottomPad: 855 * 24 }],
    // 200 px rows are estimated at 80 px: first visible 8000 / 80 = 100, 8 visible
    ['estimate clamped to 80 px', box(8000, 1000 * 200), 1000, { startIndex: 80, endIndex: 128, topPad: 80 * 80, bottomPad: 872 * 80 }],
    ['scrolled past a shrunken list', box(100000, 300 * 30), 300, { startIndex: 300, endIndex: 300, topPad: 300 * 30, bottomPad: 0 }],
  ])('%s', (_, el, count, want) => {
    expect(computeVirtualWindow(el, count)).toEqual(want);
  });

  it.each([
    ['inside the rows: as it was', { startIndex: 100, endIndex: 150, topPad: 5000, bottomPad: 2500 }, 200, { startIndex: 100, endIndex: 150, topPad: 5000, bottomPad: 2500 }],
    ['past the end: cut there', { startIndex: 260, endIndex: 301, topPad: 260 * 50, bottomPad: 0 }, 300, { startIndex: 260, endIndex: 300, topPad: 260 * 50, bottomPad: 0 }],
    ['wholly past the end: empty at the end', { startIndex: 19960, endIndex: 20000, topPad: 19960 * 24, bottomPad: 0 }, 300, { startIndex: 300, endIndex: 300, topPad: 300 * 24, bottomPad: 0 }],
  ])('fitWindow %s', (_, win, count, want) => {
    expect(fitWindow(win, count)).toEqual(want);
  });

  it('takes its threshold', () => {
    expect(computeVirtualWindow(box(0, 100 * 50), 100, 50).endIndex).toBe(32);
  });
});

function fakeContainer(scrollTop, scrollHeight, clientHeight = 600) {
  return Object.assign(new EventTarget(), { scrollTop, scrollHeight, clientHeight });
}
const nextFrame = () => act(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

describe('useVirtualWindow', () => {
  it('draws every row up to 200 and a window from 201', () => {
    const container = { current: fakeContainer(0, 200 * 50) };
    const { result, rerender } = renderHook(({ count }) => useVirtualWindow(container, count), { initialProps: { count: 200 } });
    expect(result.current).toMatchObject({ startIndex: 0, endIndex: 200, topPad: 0, bottomPad: 0 });
    container.current.scrollHeight = 201 * 50;
    rerender({ count: 201 });
    expect(result.current).toMatchObject({ startIndex: 0, endIndex: 32, topPad: 0, bottomPad: 169 * 50 });
  });

  // Every window handed out, also those of renders that a layout effect
  // corrects before the paint: MessageList draws rows from each of them.
  it.each([
    ['the newest row deleted at the bottom', 301, 300],
    ['the view reused for a shorter conversation', 20000, 300],
  ])('%s: no window reaches past the rows (%i to %i)', (_, before, after) => {
    const container = { current: fakeContainer(before * 50 - 600, before * 50) };
    const handed = [];
    const { rerender } = renderHook(({ count }) => {
      const win = useVirtualWindow(container, count);
      handed.push([count, win.endIndex]);
      return win;
    }, { initialProps: { count: before } });
    expect(handed.at(-1)).toEqual([before, before]);
    container.current.scrollHeight = after * 50;
    container.current.scrollTop = after * 50 - 600;
    rerender({ count: after });
    expect(handed.filter(([count, end]) => end > count)).toEqual([]);
    expect(handed.at(-1)).toEqual([after, after]);
  });

  it('follows scrolling once a frame', async () => {
    const container = { current: fakeContainer(0, 1000 * 50) };
    const { result } = renderHook(() => useVirtualWindow(container, 1000));
    container.current.scrollTop = 1000;
    container.current.dispatchEvent(new Event('scroll'));
    container.current.scrollTop = 5000;
    container.current.dispatchEvent(new Event('scroll'));
    expect(result.current.startIndex).toBe(0);
    await nextFrame();
    expect(result.current).toMatchObject({ startIndex: 80, endIndex: 132 });
  });

  it('scrolls a row outside the window into it', () => {
    const container = { current: fakeContainer(0, 1000 * 50) };
    const { result } = renderHook(() => useVirtualWindow(container, 1000));
    expect(result.current.endIndex).toBeLessThan(700);
    act(() => result.current.scrollToIndex(700));
    expect(container.current.scrollTop).toBe(700 * 50 - 275);
    expect(result.current.startIndex).toBeLessThanOrEqual(700);
    expect(result.current.endIndex).toBeGreaterThan(700);
  });
});

// Older rows read in above the first row: the rows drawn stay where they were
// on the screen, the scroll position moved by what came in.
describe('rows read in above', () => {
  const keys = (from, to) => Array.from({ length: to - from }, (_, i) => `k${String(from + i + 1000).padStart(5, '0')}`);
  const orderOf = (list) => ({ first: list[0], indexOf: (key) => list.indexOf(key) });

  it('in a window: the same rows, the top spacer and the scroll position grown by their estimate', () => {
    let list = keys(0, 1000);
    const container = { current: fakeContainer(100, 1000 * 50) };
    const handed = [];
    const { rerender } = renderHook(({ order }) => {
      const win = useVirtualWindow(container, order.size, undefined, order);
      handed.push(win);
      return win;
    }, { initialProps: { order: { ...orderOf(list), size: list.length } } });
    expect(handed.at(-1)).toMatchObject({ startIndex: 0, endIndex: 34, topPad: 0 });
    list = [...keys(-200, 0), ...list];
    container.current.scrollHeight = 1200 * 50;
    handed.length = 0;
    rerender({ order: { ...orderOf(list), size: list.length } });
    // Drawn first as they were, then measured where the list now stands.
    expect(handed[0]).toMatchObject({ startIndex: 200, endIndex: 234, topPad: 200 * 50 });
    expect(container.current.scrollTop).toBe(100 + 200 * 50);
    expect(handed.at(-1)).toMatchObject({ startIndex: 182, endIndex: 234, topPad: 182 * 50 });
  });

  it('drawn whole: the scroll position grown by their height', () => {
    let list = keys(0, 50);
    const container = { current: fakeContainer(0, 50 * 40) };
    const { rerender } = renderHook(({ order }) => useVirtualWindow(container, order.size, undefined, order), {
      initialProps: { order: { ...orderOf(list), size: list.length } },
    });
    list = [...keys(-100, 0), ...list];
    container.current.scrollHeight = 150 * 40;
    rerender({ order: { ...orderOf(list), size: list.length } });
    expect(container.current.scrollTop).toBe(100 * 40);
  });

  it('rows added at the end, or another list, move nothing', () => {
    let list = keys(0, 1000);
    const container = { current: fakeContainer(5000, 1000 * 50) };
    const { rerender } = renderHook(({ order }) => useVirtualWindow(container, order.size, undefined, order), {
      initialProps: { order: { ...orderOf(list), size: list.length } },
    });
    list = [...list, ...keys(1000, 1010)];
    container.current.scrollHeight = 1010 * 50;
    rerender({ order: { ...orderOf(list), size: list.length } });
    list = keys(5000, 6000);
    rerender({ order: { ...orderOf(list), size: list.length } });
    expect(container.current.scrollTop).toBe(5000);
  });
});
