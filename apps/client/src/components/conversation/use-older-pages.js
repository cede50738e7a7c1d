import { useCallback, useEffect, useRef } from 'react';

// How near the top of the list (in pixels) older messages are read in.
export const olderPagesSlackPx = 600;

/**
 * Reads the conversation between `ownKey` and `peerId` further back as its
 * list nears the top: memory holds a long conversation from its newest
 * messages on, and the older ones come a page at a time while the list is
 * scrolled up to within `olderPagesSlackPx` of its top, or does not fill its
 * container. `containerRef` is the list's scroll container; `count` the
 * number of rows shown (a page that came in is looked at again).
 */
export function useOlderPages(messageStore, containerRef, ownKey, peerId, count) {
  const reading = useRef(null); // the peer whose page is being read
  const latest = useRef(null);

  const readIfNear = useCallback(() => {
    const el = containerRef.current;
    if (!el || !ownKey || reading.current === peerId) return;
    if (el.scrollTop > olderPagesSlackPx || messageStore.isConversationWhole(ownKey, peerId)) return;
    const peer = peerId;
    reading.current = peer;
    messageStore.loadOlderMessages(ownKey, peer).finally(() => {
      if (reading.current === peer) reading.current = null;
      // Looked at again once the page is drawn (and the list kept in place).
      const view = el.ownerDocument?.defaultView;
      if (view?.requestAnimationFrame) view.requestAnimationFrame(() => latest.current?.());
    });
  }, [messageStore, containerRef, ownKey, peerId]);
  latest.current = readIfNear;

  useEffect(() => {
    const el = containerRef.current;
    if (!el) return undefined;
    el.addEventListener('scroll', readIfNear, { passive: true });
    return () => el.removeEventListener('scroll', readIfNear);
  }, [containerRef, readIfNear]);

  // At the start, and after each change of the rows: a short list, or one
  // still near its top once a page came in, reads on.
  useEffect(readIfNear, [readIfNear, count]);
}
