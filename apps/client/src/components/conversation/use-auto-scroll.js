import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

export const bottomSlackPx = 80;

export function isAtBottom(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < bottomSlackPx;
}

/**
 * Keeps the message list at its end while the user is there. `containerRef`
 * goes on the scroll container, `listRef` on the element holding the rows
 * (always rendered). While sticking, every change of the list's content, and
 * of its size or the container's (rows drawn taller than estimated, a
 * narrower window wrapping them anew, an image loaded), jumps to the end and
 * calls `onAtBottom`; only the user scrolling up lets go of the end. An own
 * new message sticks again. `unstick()` lets a jump to a message take the
 * list away from its end.
 */
export function useAutoScroll(displayList, peerId, ownKey, onAtBottom) {
  const containerRef = useRef(null);
  const listRef = useRef(null);
  const stick = useRef(true);
  const [showScrollDown, setShowScrollDown] = useState(false);
  const onAtBottomRef = useRef(onAtBottom);
  onAtBottomRef.current = onAtBottom;

  // Where the last jump to the end left the list: a scroll that does not go
  // above it is no move of the user's.
  const jumpedTo = useRef(0);
  const jumpToEnd = useCallback(() => {
    const el = containerRef.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    jumpedTo.current = el.scrollTop;
  }, []);

  useLayoutEffect(() => {
    stick.current = true;
    setShowScrollDown(false);
    jumpToEnd();
  }, [peerId, jumpToEnd]);

  // A new own record at the end; older ones read in above are none.
  const length = useRef(displayList.length);
  const lastId = useRef(displayList[displayList.length - 1]?.id);
  useLayoutEffect(() => {
    const last = displayList[displayList.length - 1];
    const grew = displayList.length > length.current && last?.id !== lastId.current;
    length.current = displayList.length;
    lastId.current = last?.id;
    if (grew && last?.senderPeerId === ownKey) {
      stick.current = true;
      setShowScrollDown(false);
      jumpToEnd();
    }
  }, [displayList, ownKey, jumpToEnd]);

  useEffect(() => {
    const el = containerRef.current;
    if (!el) return undefined;
    const onScroll = () => {
      const at = isAtBottom(el);
      // Not at the end, yet not moved up from it: the rows grew under it.
      if (!at && stick.current && el.scrollTop >= jumpedTo.current - 1) {
        jumpToEnd();
        return;
      }
      stick.current = at;
      if (at) jumpedTo.current = el.scrollTop;
      setShowScrollDown(!at);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => el.removeEventListener('scroll', onScroll);
  }, [jumpToEnd]);

  // While sticking, a change of the rows or of a size goes to the end again,
  // unless the user has moved up since the last jump: the browser tells of a
  // scroll with the next frame, and the change may come before it.
  const followEnd = useCallback(() => {
    const el = containerRef.current;
    if (!stick.current || !el) return false;
    if (!isAtBottom(el) && el.scrollTop < jumpedTo.current - 1) {
      stick.current = false;
      setShowScrollDown(true);
      return false;
    }
    jumpToEnd();
    return true;
  }, [jumpToEnd]);

  useEffect(() => {
    const el = containerRef.current;
    const list = listRef.current;
    if (!el || !list || typeof ResizeObserver !== 'function') return undefined;
    const observer = new ResizeObserver(followEnd);
    observer.observe(el);
    observer.observe(list);
    return () => observer.disconnect();
  }, [followEnd]);

  useEffect(() => {
    const list = listRef.current;
    if (!list) return undefined;
    const observer = new MutationObserver(() => {
      if (followEnd()) onAtBottomRef.current?.();
    });
    observer.observe(list, { childList: true, subtree: true, characterData: true });
    return () => observer.disconnect();
  }, [followEnd]);

  const scrollToBottom = useCallback(() => {
    stick.current = true;
    setShowScrollDown(false);
    const el = containerRef.current;
    if (el) {
      jumpedTo.current = el.scrollHeight;
      if (typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
      else el.scrollTop = el.scrollHeight;
    }
    onAtBottomRef.current?.();
  }, []);

  const unstick = useCallback(() => {
    stick.current = false;
    setShowScrollDown(true);
  }, []);

  const isSticking = useCallback(() => stick.current, []);

  return { containerRef, listRef, showScrollDown, scrollToBottom, unstick, isSticking };
}
