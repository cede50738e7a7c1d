import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useStoreVersion } from '../app/use-store-version.js';

const noRecords = Object.freeze([]);

// Runs `fn` in the next idle period of the page (a zero-delay timer where
// the page has no idle callbacks); returns the cancel function.
export function scheduleIdle(page, fn) {
  if (typeof page?.requestIdleCallback === 'function') {
    const handle = page.requestIdleCallback(fn);
    return () => page.cancelIdleCallback?.(handle);
  }
  const timer = setTimeout(fn, 0);
  return () => clearTimeout(timer);
}

// True when `next` holds every record of `prev`, unchanged and in place,
// and more after them.
function grewAtEnd(prev, next) {
  if (next.length <= prev.length) return false;
  for (let i = 0; i < prev.length; i += 1) if (prev[i] !== next[i]) return false;
  return true;
}

// A record shown unopened: no key for it yet, or it did not open.
function showsUnopened(run) {
  return run.list.some((shown) => shown.unopened);
}

// A sealed record waiting for its first decryption here: nothing of its
// envelope is shown meanwhile.
const opening = (record) => ({ ...record, body: '…', unopened: true });

// Keeps the shown copy of an earlier run where its record and body are the
// same, so that memoised rows do not redraw.
function reuseShown(prev, source, list) {
  if (!prev || list.length !== source.length) return list;
  const before = new Map();
  prev.source.forEach((record, i) => before.set(record.id, [record, prev.list[i]]));
  return list.map((shown, i) => {
    const old = before.get(source[i].id);
    return old && old[0] === source[i] && old[1].body === shown.body ? old[1] : shown;
  });
}

/**
 * The display list of the conversation between `ownKey` and `peerId`: its
 * records in id order, bodies decrypted where possible (in idle time, only the
 * new records when the conversation just grew), without records of blocked
 * senders. `keyOf`(peer) gives a peer's X25519 key; a change of `keyVersion`
 * decrypts again. `stores`: { messageStore, blocklist }; `page` the window
 * (idle callbacks).
 */
export function useConversationMessages({ messageStore, blocklist }, page, peerId, ownKey, keyOf, keyVersion) {
  const conversation = useSyncExternalStore(messageStore.subscribe, () => (ownKey ? messageStore.getConversation(ownKey, peerId) : noRecords));
  const blockVersion = useStoreVersion(blocklist);
  const encrypted = useMemo(() => conversation.some((r) => r.encrypted), [conversation]);
  const [decrypted, setDecrypted] = useState(null);
  const lastRun = useRef(null);
  const keyOfRef = useRef(keyOf);
  keyOfRef.current = keyOf;

  useEffect(() => {
    if (!encrypted) return undefined;
    let cancelled = false;
    const keyFor = (peer) => keyOfRef.current(peer);
    const run = async () => {
      const prev = lastRun.current;
      const same = prev && prev.peerId === peerId && prev.ownKey === ownKey && prev.keyVersion === keyVersion;
      let list;
      if (same && grewAtEnd(prev.source, conversation) && !showsUnopened(prev)) {
        list = prev.list.slice();
        for (const record of conversation.slice(prev.source.length)) {
          list.push(await messageStore.decryptRecord(record, ownKey, keyFor));
          if (cancelled) return;
        }
      } else {
        list = await messageStore.decryptConversation(ownKey, peerId, keyFor);
      }
      if (cancelled) return;
      const next = { peerId, ownKey, keyVersion, source: conversation, list: reuseShown(same ? prev : null, conversation, list) };
      lastRun.current = next;
      setDecrypted(next);
    };
    const cancelIdle = scheduleIdle(page, () => {
      if (!cancelled) run();
    });
    return () => {
      cancelled = true;
      cancelIdle();
    };
  }, [messageStore, page, conversation, encrypted, peerId, ownKey, keyVersion]);

  // Until the first decryption of this conversation is done, cached
  // plaintexts stand in and the other sealed records wait, unopened.
  const interim = useMemo(() => {
    if (!encrypted) return conversation;
    return conversation.map((r) => {
      if (!r.encrypted) return r;
      const text = messageStore.cachedPlaintext(r);
      return text === null ? opening(r) : { ...r, body: text };
    });
  }, [messageStore, conversation, encrypted]);

  const current = encrypted && decrypted && decrypted.peerId === peerId && decrypted.ownKey === ownKey;
  const shown = current ? decrypted.list : interim;
  return useMemo(
    () => (blocklist.getBlockedPeers().length ? shown.filter((r) => !blocklist.isBlocked(r.senderPeerId)) : shown),
    [shown, blocklist, blockVersion], // the version stands for the list's content
  );
}
