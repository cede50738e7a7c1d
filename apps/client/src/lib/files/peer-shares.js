// What peers share with the user and what they answered: their share lists,
// browse and text answers, media previews and the pulls the user asked for.
import { createStore } from '../platform/store.js';

export const maxPeerShares = 100;
export const maxShareLabelChars = 100;
export const maxCachedAnswers = 256;
export const maxPreviewHeldBytes = 34603008;
export const previewUnansweredText = 'preview unavailable from this peer — download it instead';

// The key of a peer's answer: peer, share and path joined by NUL.
export const previewKey = (peerId, shareId, relPath) => `${peerId}\u0000${shareId}\u0000${relPath}`;

// A map that forgets its least recently used keys beyond `max`.
function lruMap(max) {
  const map = new Map();
  return {
    get(key) {
      if (!map.has(key)) return undefined;
      const value = map.get(key);
      map.delete(key);
      map.set(key, value);
      return value;
    },
    set(key, value) {
      map.delete(key);
      map.set(key, value);
      for (const oldest of map.keys()) {
        if (map.size <= max) break;
        map.delete(oldest);
      }
    },
    delete: (key) => map.delete(key),
    keys: () => map.keys(),
    get size() {
      return map.size;
    },
  };
}

/**
 * Peers' share lists, their browse and text answers (kept only for a
 * request this side made, the 256 most recently used of each), media
 * previews (received frames, then an object URL of one blob), and the
 * pulls the user asked for. `objectUrls`: { createObjectURL, revokeObjectURL }.
 */
export function createPeerShares({ objectUrls = globalThis.URL, Blob: BlobType = globalThis.Blob } = {}) {
  const notifier = createStore();
  const notify = notifier.notify;
  const peerShares = new Map();
  const browse = lruMap(maxCachedAnswers);
  const text = lruMap(maxCachedAnswers);
  // Requests with no answer yet (waiting, unanswered or never sent): key ->
  // { ticket, shareId, relPath }. An answer is still taken after the time-out.
  const asked = { browse: new Map(), text: new Map() };
  let tickets = 0;
  const media = new Map(); // key -> state
  const frames = new Map(); // key -> { parts, bytes }
  // key -> { generation, shareId, relPath, unanswered } of its latest request
  const generations = new Map();
  // "peer NUL fileName" -> the key of the pull that waits for that offer.
  const expectedPulls = new Map();
  const pulls = new Map(); // key -> { asked, fileName, generation } | { fileId } | { error }
  // peerId -> [{ id, label, why }]: shares the peer listed and no longer
  // grants, with the word of why, until a list holds them again.
  const withdrawn = new Map();

  function setPeerShares(peerId, list) {
    const kept = [];
    for (const e of list) {
      if (kept.length >= maxPeerShares) break;
      if (!e || typeof e !== 'object' || typeof e.id !== 'string' || e.id === '') continue;
      kept.push({ id: e.id, label: String(e.label ?? '').slice(0, maxShareLabelChars) });
    }
    peerShares.set(peerId, kept);
    const back = new Set(kept.map((e) => e.id));
    const gone = withdrawn.get(peerId)?.filter((e) => !back.has(e.id));
    if (gone?.length) withdrawn.set(peerId, gone);
    else withdrawn.delete(peerId);
    notify();
    return kept;
  }

  function dropPeerShare(peerId, shareId) {
    const list = peerShares.get(peerId);
    if (list) peerShares.set(peerId, list.filter((s) => s.id !== shareId));
    const prefix = `${peerId}\u0000${shareId}\u0000`;
    for (const key of Array.from(browse.keys())) if (key.startsWith(prefix)) browse.delete(key);
    notify();
  }

  // The share is no longer granted: it leaves the list, and every request
  // for it still waiting ends with `why`; with `note`, one that was listed
  // is kept among the withdrawn, to say so where it was.
  function withdrawShare(peerId, shareId, why, { note = true } = {}) {
    const listed = peerShares.get(peerId)?.find((s) => s.id === shareId);
    const prefix = `${peerId}\u0000${shareId}\u0000`;
    for (const [kind, results] of [['browse', browse], ['text', text]]) {
      for (const key of Array.from(asked[kind].keys())) {
        if (!key.startsWith(prefix)) continue;
        asked[kind].delete(key);
        if (kind === 'text') results.set(key, { error: why });
      }
    }
    for (const [key, state] of media) {
      if (key.startsWith(prefix) && state.loading) {
        frames.delete(key);
        media.set(key, { error: why });
      }
    }
    for (const [key, pull] of pulls) {
      if (!key.startsWith(prefix) || !pull.asked) continue;
      expectedPulls.delete(`${peerId}\u0000${pull.fileName}`);
      pulls.set(key, { error: why });
    }
    if (listed && note) {
      const kept = (withdrawn.get(peerId) ?? []).filter((e) => e.id !== shareId);
      withdrawn.set(peerId, [...kept, { id: shareId, label: listed.label, why }].slice(-maxPeerShares));
    }
    dropPeerShare(peerId, shareId);
  }

  // Everything of `peerId`: it is no longer a contact.
  function forgetPeer(peerId) {
    const prefix = `${peerId}\u0000`;
    peerShares.delete(peerId);
    withdrawn.delete(peerId);
    for (const map of [browse, text, asked.browse, asked.text, frames, generations, pulls, expectedPulls]) {
      for (const key of Array.from(map.keys())) if (key.startsWith(prefix)) map.delete(key);
    }
    for (const key of Array.from(media.keys())) {
      if (!key.startsWith(prefix)) continue;
      releaseUrl(key);
      media.delete(key);
    }
    notify();
  }

  function releaseUrl(key) {
    const state = media.get(key);
    if (state?.blobUrl) objectUrls.revokeObjectURL(state.blobUrl);
  }

  // `unanswered`: the error is this side's (no link, no answer), not the
  // owner's, and the preview is asked again once the link is back.
  function failMediaPreview(peerId, shareId, relPath, error, unanswered = false) {
    const key = previewKey(peerId, shareId, relPath);
    frames.delete(key);
    releaseUrl(key);
    media.set(key, { error });
    const latest = generations.get(key);
    if (latest) latest.unanswered = unanswered;
    notify();
  }

  // A request of `kind` ("browse" or "text") waits for its answer; the word
  // this side showed for an earlier one left unanswered goes. Returns its ticket.
  function ask(kind, results, peerId, shareId, relPath) {
    const key = previewKey(peerId, shareId, relPath);
    tickets += 1;
    if (asked[kind].has(key) && results.delete(key)) notify();
    asked[kind].set(key, { ticket: tickets, shareId, relPath });
    return tickets;
  }

  function answer(kind, results, peerId, shareId, relPath, result) {
    const key = previewKey(peerId, shareId, relPath);
    if (!asked[kind].delete(key)) return false;
    results.set(key, result);
    notify();
    return true;
  }

  // The request of that ticket, still unanswered, shows `error`.
  function failAsked(kind, results, peerId, shareId, relPath, error, ticket) {
    const key = previewKey(peerId, shareId, relPath);
    if (asked[kind].get(key)?.ticket !== ticket) return;
    results.set(key, { error });
    notify();
  }

  return {
    setPeerShares,
    getPeerShares: (peerId) => peerShares.get(peerId) ?? [],
    peerHasShares: (peerId) => (peerShares.get(peerId)?.length ?? 0) > 0,
    dropPeerShare,
    withdrawShare,
    getWithdrawnShares: (peerId) => withdrawn.get(peerId) ?? [],
    forgetPeer,

    // Answers are taken only for what was asked and is not answered yet.
    requestBrowse: (peerId, shareId, relPath) => ask('browse', browse, peerId, shareId, relPath),
    isBrowseAsked: (peerId, shareId, relPath) => asked.browse.has(previewKey(peerId, shareId, relPath)),
    setBrowseResult: (peerId, shareId, relPath, result) => answer('browse', browse, peerId, shareId, relPath, result),
    failBrowse: (peerId, shareId, relPath, error, ticket) => failAsked('browse', browse, peerId, shareId, relPath, error, ticket),
    getBrowseResult: (peerId, shareId, relPath) => browse.get(previewKey(peerId, shareId, relPath)),
    requestTextPreview(peerId, shareId, relPath) {
      const ticket = ask('text', text, peerId, shareId, relPath);
      text.set(previewKey(peerId, shareId, relPath), { loading: true });
      notify();
      return ticket;
    },
    setTextPreview: (peerId, shareId, relPath, result) => answer('text', text, peerId, shareId, relPath, result),
    failTextPreview: (peerId, shareId, relPath, error, ticket) => failAsked('text', text, peerId, shareId, relPath, error, ticket),
    getTextPreview: (peerId, shareId, relPath) => text.get(previewKey(peerId, shareId, relPath)),

    getMediaPreview: (peerId, shareId, relPath) => media.get(previewKey(peerId, shareId, relPath)),
    startMediaPreview(peerId, shareId, relPath) {
      const key = previewKey(peerId, shareId, relPath);
      releaseUrl(key);
      frames.set(key, { parts: [], bytes: 0, count: 0 });
      const generation = (generations.get(key)?.generation ?? 0) + 1;
      generations.set(key, { generation, shareId, relPath });
      media.set(key, { loading: true, received: 0, total: 0 });
      notify();
      return generation;
    },
    appendMediaPreviewFrame(peerId, shareId, relPath, frame) {
      const key = previewKey(peerId, shareId, relPath);
      const acc = frames.get(key);
      if (!acc || frame.seq !== acc.count) return;
      if (frame.bytes.length > 0) {
        acc.parts.push(frame.bytes);
        acc.bytes += frame.bytes.length;
        acc.count += 1;
      }
      if (acc.bytes > maxPreviewHeldBytes) {
        failMediaPreview(peerId, shareId, relPath, 'preview too large — download it instead');
        return;
      }
      const before = media.get(key);
      if (frame.eof) {
        frames.delete(key);
        releaseUrl(key);
        const blobUrl = objectUrls.createObjectURL(new BlobType(acc.parts, { type: frame.mime }));
        media.set(key, { blobUrl, mime: frame.mime });
      } else {
        media.set(key, { loading: true, received: acc.bytes, total: typeof frame.total === 'number' ? frame.total : (before?.total ?? 0) });
      }
      notify();
    },
    // A preview still of that generation that received nothing more than
    // `seen` bytes since the last look ends unanswered; else, while it is
    // loading, the bytes received so far (null once it is not).
    checkMediaPreviewMoving(peerId, shareId, relPath, generation, seen) {
      const key = previewKey(peerId, shareId, relPath);
      const state = media.get(key);
      if (generations.get(key)?.generation !== generation || !state?.loading) return null;
      if (state.received > seen) return state.received;
      failMediaPreview(peerId, shareId, relPath, previewUnansweredText, true);
      return null;
    },
    failMediaPreview,
    releaseMediaPreview(peerId, shareId, relPath) {
      const key = previewKey(peerId, shareId, relPath);
      frames.delete(key);
      const had = media.has(key);
      releaseUrl(key);
      media.delete(key);
      if (had) notify();
    },

    // A pull of `fileName` from `peerId`; with the shared file it asks for,
    // its state is kept for the panel that asked: asked, then the fileId
    // of the offer that answered it, or an error. Returns its generation.
    expectPull(peerId, fileName, shareId, relPath) {
      const pull = shareId === undefined ? null : previewKey(peerId, shareId, relPath);
      expectedPulls.set(`${peerId}\u0000${fileName}`, pull);
      if (pull === null) return 0;
      const generation = (pulls.get(pull)?.generation ?? 0) + 1;
      pulls.set(pull, { asked: true, fileName, generation });
      notify();
      return generation;
    },
    // Whether an offer of `fileName` from `peerId` would answer a pull.
    isPullExpected: (peerId, fileName) => expectedPulls.has(`${peerId}\u0000${fileName}`),
    // Whether an offer of `fileName` from `peerId` answers a pull; the
    // expectation is used up, and the pull's state takes `fileId` and what
    // the accept answered (`accepted`(): null once accepted, else why not).
    consumeExpectedPull(peerId, fileName, fileId, accepted = () => null) {
      const entry = `${peerId}\u0000${fileName}`;
      if (!expectedPulls.has(entry)) return false;
      const pull = expectedPulls.get(entry);
      expectedPulls.delete(entry);
      const refused = accepted();
      if (pull !== null && pulls.has(pull)) {
        pulls.set(pull, refused ? { fileId, refused } : { fileId });
        notify();
      }
      return true;
    },
    getPull: (peerId, shareId, relPath) => pulls.get(previewKey(peerId, shareId, relPath)),
    // The pull of that generation ends with `error` unless it was answered.
    failPull(peerId, shareId, relPath, error, generation) {
      const key = previewKey(peerId, shareId, relPath);
      const pull = pulls.get(key);
      if (!pull?.asked || (generation !== undefined && pull.generation !== generation)) return;
      expectedPulls.delete(`${peerId}\u0000${pull.fileName}`);
      pulls.set(key, { error });
      notify();
    },

    // What `peerId` was asked and has not answered: [{ kind: "browse",
    // "text" or "media", shareId, relPath }], to ask again on a new link.
    unansweredOf(peerId) {
      const prefix = `${peerId}\u0000`;
      const found = [];
      for (const kind of ['browse', 'text']) {
        for (const [key, { shareId, relPath }] of asked[kind]) if (key.startsWith(prefix)) found.push({ kind, shareId, relPath });
      }
      for (const [key, state] of media) {
        const latest = generations.get(key);
        if (key.startsWith(prefix) && latest && (state.loading || (state.error && latest.unanswered))) found.push({ kind: 'media', shareId: latest.shareId, relPath: latest.relPath });
      }
      return found;
    },

    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
