import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

export const bottomSlackPx = 80;

export function isAtBottom(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < bottomSlackPx;
}

/**
 * Keeps the message list at its end while the user is there. `containerRef`
 * goes on the scroll container, `listRef` on the element holding the rows
 * (always rendered). While sticking, every change of the list's content jumps
 * to the end and calls `onAtBottom`; an own new message sticks again.
 * `unstick()` lets a jump to a message take the list away from its end.
 */
export function useAutoScroll(displayList, peerId, ownKey, onAtBottom) {
  const containerRef = useRef(null);
  const listRef = useRef(null);
  const stick = useRef(true);
  const [showScrollDown, setShowScrollDown] = useState(false);
  const onAtBottomRef = useRef(onAtBottom);
  onAtBottomRef.current = onAtBottom;

  const jumpToEnd = useCallback(() => {
    const el = containerRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  useLayoutEffect(() => {
    stick.current = true;
    setShowScrollDown(false);
    jumpToEnd();
  }, [peerId, jumpToEnd]);

  const length = useRef(displayList.length);
  useLayoutEffect(() => {
    const grew = displayList.length > length.current;
    length.current = displayList.length;
    if (grew && displayList[displayList.length - 1]?.senderPeerId === ownKey) {
      stick.current = true;
      setShowScrollDown(false);
    }
  }, [displayList, ownKey]);

  useEffect(() => {
    const el = containerRef.current;
    if (!el) return undefined;
    const onScroll = () => {
      const at = isAtBottom(el);
      stick.current = at;
      setShowScrollDown(!at);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => el.removeEventListener('scroll', onScroll);
  }, []);

  useEffect(() => {
    const list = listRef.current;
    if (!list) return undefined;
    const observer = new MutationObserver(() => {
      if (!stick.current) return;
      jumpToEnd();
      onAtBottomRef.current?.();
    });
    observer.observe(list, { childList: true, subtree: true, characterData: true });
    return () => observer.disconnect();
  }, [jumpToEnd]);

  const scrollToBottom = useCallback(() => {
    stick.current = true;
    setShowScrollDown(false);
    const el = containerRef.current;
    if (el) {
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
