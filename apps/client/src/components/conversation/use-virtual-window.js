import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

export const virtualThreshold = 200;
const OVERSCAN_ROWS = 20;
const MIN_ROW_PX = 24;
const MAX_ROW_PX = 80;
const NO_CONTAINER = { scrollTop: 0, scrollHeight: 0, clientHeight: 0 };

export function rowEstimate(scrollHeight, count) {
  return Math.min(MAX_ROW_PX, Math.max(MIN_ROW_PX, scrollHeight / count));
}

// The rows to draw of a list of `count` rows in a scroll container: all of
// them up to the threshold, else the visible ones and 20 on each side, with
// spacers of the estimated row height standing in for the rest.
export function computeVirtualWindow({ scrollTop, scrollHeight, clientHeight }, count, threshold = virtualThreshold) {
  if (count <= threshold) return { startIndex: 0, endIndex: count, topPad: 0, bottomPad: 0 };
  const estimate = rowEstimate(scrollHeight, count);
  const first = Math.floor(scrollTop / estimate);
  const visible = Math.ceil(clientHeight / estimate);
  const endIndex = Math.min(count, first + visible + OVERSCAN_ROWS);
  const startIndex = Math.min(endIndex, Math.max(0, first - OVERSCAN_ROWS));
  return { startIndex, endIndex, topPad: startIndex * estimate, bottomPad: (count - endIndex) * estimate };
}

// A window measured for a longer list (rows deleted at its end, or the view
// reused for a shorter conversation) may reach past the end until the next
// measure: cut it at the end, so that no row past it is drawn.
export function fitWindow(win, count) {
  if (win.endIndex <= count) return win;
  const estimate = win.startIndex > 0 ? win.topPad / win.startIndex : 0;
  const startIndex = Math.min(win.startIndex, count);
  return { startIndex, endIndex: count, topPad: startIndex * estimate, bottomPad: 0 };
}

const sameWindow = (a, b) =>
  a.startIndex === b.startIndex &&
  a.endIndex === b.endIndex &&
  a.topPad === b.topPad &&
  a.bottomPad === b.bottomPad &&
  a.firstKey === b.firstKey &&
  a.estimate === b.estimate;

// A window measured before `added` rows came in above the first row: the
// same rows, the top spacer grown by the estimate of the new ones.
export function shiftWindow(win, added) {
  if (added <= 0) return win;
  return { ...win, startIndex: win.startIndex + added, endIndex: win.endIndex + added, topPad: win.topPad + added * win.estimate };
}

// `container` is a ref to the scroll container. The window follows scrolling
// (at most once an animation frame) and changes of the count.
// `scrollToIndex`(i) scrolls a row that may lie outside the window into it
// (centred as far as the estimate tells) so that its element gets drawn.
// `order`, when given, is { first: the key of the first row, indexOf(key) }:
// rows that come in above the first (older ones read in) leave the rows
// drawn where they were on the screen, the scroll position moved by them.
export function useVirtualWindow(container, count, threshold = virtualThreshold, order = null) {
  const firstKey = order?.first ?? null;
  const [win, setWin] = useState(() => ({ ...computeVirtualWindow(NO_CONTAINER, count, threshold), firstKey, estimate: 0, scrollHeight: 0 }));
  const frame = useRef(0);

  // Rows come in above the first row of the last measure.
  const added = win.firstKey !== null && firstKey !== win.firstKey && order ? Math.max(0, order.indexOf(win.firstKey)) : 0;

  const measure = useCallback(() => {
    const el = container.current ?? NO_CONTAINER;
    const next = {
      ...computeVirtualWindow(el, count, threshold),
      firstKey,
      estimate: count > 0 ? rowEstimate(el.scrollHeight, count) : 0,
      scrollHeight: el.scrollHeight,
    };
    setWin((prev) => (sameWindow(prev, next) ? prev : next));
  }, [container, count, threshold, firstKey]);

  // Before measuring: rows that came in above keep the rows in view in
  // place. Drawn whole, they moved by their own height; in a window, by the
  // estimate that the top spacer grew by.
  const shiftBy = added > 0 ? (count <= threshold ? null : added * win.estimate) : 0;
  const heightBefore = useRef(0);
  heightBefore.current = win.scrollHeight;
  useLayoutEffect(() => {
    const el = container.current;
    if (el && shiftBy !== 0) el.scrollTop += shiftBy === null ? el.scrollHeight - heightBefore.current : shiftBy;
    measure();
  }, [measure, container, shiftBy]);

  useEffect(() => {
    const el = container.current;
    if (!el) return undefined;
    const onScroll = () => {
      if (frame.current) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = 0;
        measure();
      });
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('scroll', onScroll);
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [container, measure]);

  const scrollToIndex = useCallback(
    (index) => {
      const el = container.current;
      if (!el || count <= threshold) return;
      const estimate = rowEstimate(el.scrollHeight, count);
      el.scrollTop = Math.max(0, index * estimate - (el.clientHeight - estimate) / 2);
      measure();
    },
    [container, count, threshold, measure],
  );

  const { startIndex, endIndex, topPad, bottomPad } = fitWindow(shiftWindow(win, added), count);
  if (count <= threshold) return { startIndex: 0, endIndex: count, topPad: 0, bottomPad: 0, scrollToIndex };
  return { startIndex, endIndex, topPad, bottomPad, scrollToIndex };
}
