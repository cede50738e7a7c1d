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

// The display list of `prev`, a run over this conversation under the same
// key version, with the records the conversation gained at its end, when each
// of them is plain or its plaintext is cached (the receive and send paths
// cache what they opened or sealed): a new message shows in the render that
// brings it, opened by no one again. Null when that does not hold.
function appendedFromCache(prev, conversation, messageStore) {
  if (!grewAtEnd(prev.source, conversation) || showsUnopened(prev)) return null;
  const list = prev.list.slice();
  for (const record of conversation.slice(prev.source.length)) {
    if (!record.encrypted) {
      list.push(record);
      continue;
    }
    const text = messageStore.cachedPlaintext(record);
    if (text === null) return null;
    list.push({ ...record, body: text });
  }
  return { ...prev, source: conversation, list };
}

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
 * records in id order, bodies decrypted where possible, without records of
 * blocked senders. New records at the end show at once (from the plaintext
 * cache, else decrypted right away); a first decryption, a key change and an
 * edit wait for idle time. `keyOf`(peer) gives a peer's X25519 key; a change
 * of `keyVersion` decrypts again. `stores`: { messageStore, blocklist };
 * `page` the window (idle callbacks).
 */
export function useConversationMessages({ messageStore, blocklist }, page, peerId, ownKey, keyOf, keyVersion) {
  const conversation = useSyncExternalStore(messageStore.subscribe, () => (ownKey ? messageStore.getConversation(ownKey, peerId) : noRecords));
  const blockVersion = useStoreVersion(blocklist);
  const encrypted = useMemo(() => conversation.some((r) => r.encrypted), [conversation]);
  const [decrypted, setDecrypted] = useState(null);
  const keyOfRef = useRef(keyOf);
  keyOfRef.current = keyOf;

  const same = encrypted && decrypted !== null && decrypted.peerId === peerId && decrypted.ownKey === ownKey && decrypted.keyVersion === keyVersion;
  // Taken in this render (React renders the view again at once, before its
  // children), so that the new message's render is its only one.
  if (same && decrypted.source !== conversation) {
    const appended = appendedFromCache(decrypted, conversation, messageStore);
    if (appended) setDecrypted(appended);
  }

  useEffect(() => {
    if (!encrypted || (same && decrypted.source === conversation)) return undefined;
    let cancelled = false;
    const keyFor = (peer) => keyOfRef.current(peer);
    const grown = same && grewAtEnd(decrypted.source, conversation) && !showsUnopened(decrypted);
    const run = async () => {
      let list;
      if (grown) {
        list = decrypted.list.slice();
        for (const record of conversation.slice(decrypted.source.length)) {
          list.push(await messageStore.decryptRecord(record, ownKey, keyFor));
          if (cancelled) return;
        }
      } else {
        list = await messageStore.decryptConversation(ownKey, peerId, keyFor);
      }
      if (cancelled) return;
      setDecrypted({ peerId, ownKey, keyVersion, source: conversation, list: reuseShown(same ? decrypted : null, conversation, list) });
    };
    if (grown) {
      run();
      return () => {
        cancelled = true;
      };
    }
    const cancelIdle = scheduleIdle(page, () => {
      if (!cancelled) run();
    });
    return () => {
      cancelled = true;
      cancelIdle();
    };
  }, [messageStore, page, conversation, encrypted, peerId, ownKey, keyVersion, decrypted, same]);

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
