// The shares already announced in the chat, kept in local storage.
export const maxSeenShares = 4096;
export const seenSharesKey = 'tarnwick.share.seen.v1';

/**
 * "peer share" entries, least recently seen first, at most 4096, kept in
 * local storage so that a share is announced once until it is revoked.
 */
export function createSeenShares(storage) {
  let seen = [];
  try {
    const parsed = JSON.parse(storage.read(seenSharesKey) ?? '[]');
    if (Array.isArray(parsed)) seen = parsed.filter((e) => typeof e === 'string').slice(-maxSeenShares);
  } catch {
    /* unreadable: nothing seen */
  }
  const save = () => {
    try {
      storage.write(seenSharesKey, JSON.stringify(seen));
    } catch {
      /* a failed write is forgotten */
    }
  };
  return {
    // The ids not seen before (in order, repeats kept); every id given
    // counts as seen now.
    markSharesSeen(peerId, shareIds) {
      if (shareIds.length === 0) return [];
      const entries = shareIds.map((id) => `${peerId} ${id}`);
      const known = new Set(seen);
      const fresh = shareIds.filter((_, i) => !known.has(entries[i]));
      const given = new Set(entries);
      seen = [...seen.filter((e) => !given.has(e)), ...given].slice(-maxSeenShares);
      save();
      return fresh;
    },
    hasSeen: (peerId, shareId) => seen.includes(`${peerId} ${shareId}`),
    forgetSeenShare(peerId, shareId) {
      const entry = `${peerId} ${shareId}`;
      if (!seen.includes(entry)) return;
      seen = seen.filter((e) => e !== entry);
      save();
    },
    // A peer no longer a contact: what it shares is announced anew if it
    // ever shares it again.
    forgetPeer(peerId) {
      const prefix = `${peerId} `;
      if (!seen.some((e) => e.startsWith(prefix))) return;
      seen = seen.filter((e) => !e.startsWith(prefix));
      save();
    },
  };
}
