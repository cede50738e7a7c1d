// Shared folders: the user's own shares and grants (written through to the
// native share commands), what peers share with the user and what they
// answered, the shares already announced in the chat, and the nine peer
// messages. Every request is held against the grant list here and again by
// the native share commands, which also confine each path to its share.
//
// Handlers get (context, key, message) with the connection key; the peer is
// the own peer id for an own device. Answers go back on the link the request
// came on, cut to fit that link's largest message.
import { createStore } from '../platform/store.js';
import { short } from '../platform/log.js';
import { defaultChannelMaxMessageBytes, utf8ByteLength } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { wire } from '../net/wire.js';
import { makeSyncContext } from '../net/contexts.js';
import { pushSyncNotice } from '../sync/push.js';
import { connectionLink, maxBufferedBytes, senderNameOf } from './file-transfer.js';

export const maxPeerShares = 100;
export const maxShareLabelChars = 100;
export const maxCachedAnswers = 256;
export const maxPreviewBytes = 33554432;
export const maxPreviewHeldBytes = 34603008;
export const previewFrameBytes = 65536;
export const previewStartMs = 15000;
export const maxSeenShares = 4096;
export const seenSharesKey = 'tarnwick.share.seen.v1';
const defaultLabel = 'a folder';

// ---- kinds and types by name --------------------------------------------------------

const markdownExts = new Set(['md', 'markdown', 'mdown', 'mkd', 'mdx']);
const imageTypes = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  jfif: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  avif: 'image/avif',
};
const audioTypes = {
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  oga: 'audio/ogg',
  opus: 'audio/ogg',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  flac: 'audio/flac',
  weba: 'audio/webm',
};
const textNames = new Set(
  'readme license licence changelog authors contributing notice makefile dockerfile procfile gemfile rakefile brewfile .gitignore .gitattributes .editorconfig .env .npmrc .prettierrc'.split(
    ' ',
  ),
);
const textExts = new Set(
  'txt text rst log csv tsv json jsonc json5 yaml yml toml ini cfg conf config env properties xml html htm css scss sass less svg js jsx ts tsx mjs cjs py rb rs go java kt kts c h cpp cc hpp cs php pl pm lua sh bash zsh fish sql graphql gql vue svelte astro dockerfile gitignore gitattributes editorconfig lock diff patch tex bib org adoc'.split(
    ' ',
  ),
);

// The lower-cased text after the last "."; none when there is no "." or the
// only one leads.
function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : null;
}

// "markdown", "image", "audio", "text" or "other": which viewer shows a file.
export function fileKind(name) {
  const ext = extensionOf(String(name));
  if (markdownExts.has(ext)) return 'markdown';
  if (Object.hasOwn(imageTypes, ext ?? '')) return 'image';
  if (Object.hasOwn(audioTypes, ext ?? '')) return 'audio';
  if (textNames.has(String(name).toLowerCase()) || textExts.has(ext)) return 'text';
  return 'other';
}

export function mimeTypeForPath(path) {
  const ext = extensionOf(String(path).split('/').pop());
  if (ext === null) return null;
  return imageTypes[ext] ?? audioTypes[ext] ?? null;
}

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

// ---- the user's own shares ---------------------------------------------------------------

/**
 * The own shares (id -> ShareRow, in the order loaded, then added) and
 * grants, written through to the native commands; a failed write is logged
 * and the memory keeps the change.
 */
export function createShareStore({ commands, log, clock, newShareId = () => globalThis.crypto.randomUUID() }) {
  const notifier = createStore();
  let shares = new Map();
  let grants = [];

  const persist = (promise, failure) => promise.catch((err) => log.db.error(failure, err));

  async function loadShares() {
    try {
      const [rows, grantRows] = await Promise.all([commands.dbGetShares(), commands.dbGetShareGrants()]);
      shares = new Map((rows ?? []).map((r) => [r.id, r]));
      grants = grantRows ?? [];
      notifier.notify();
    } catch (err) {
      log.db.error('failed to load shares:', err);
    }
  }

  function addShare(rootPath, label) {
    const row = { id: newShareId(), rootPath, label, createdAt: clock.now() };
    shares = new Map(shares).set(row.id, row);
    notifier.notify();
    persist(commands.dbAddShare({ id: row.id, rootPath, label }), 'failed to persist share:');
    return row;
  }

  function removeShare(id) {
    const next = new Map(shares);
    next.delete(id);
    shares = next;
    grants = grants.filter((g) => g.shareId !== id);
    notifier.notify();
    return persist(commands.dbRemoveShare({ id }), 'failed to remove share:');
  }

  function isShareGranted(shareId, peerId) {
    return grants.some((g) => g.shareId === shareId && g.peerId === peerId);
  }

  function grantShareAccess(shareId, peerId) {
    if (!isShareGranted(shareId, peerId)) {
      grants = [...grants, { shareId, peerId, perms: 'browse', grantedAt: clock.now() }];
      notifier.notify();
    }
    return persist(commands.dbGrantShareAccess({ shareId, peerId }), 'failed to grant share access:');
  }

  function revokeShareAccess(shareId, peerId) {
    grants = grants.filter((g) => !(g.shareId === shareId && g.peerId === peerId));
    notifier.notify();
    return persist(commands.dbRevokeShareAccess({ shareId, peerId }), 'failed to revoke share access:');
  }

  return {
    loadShares,
    addShare,
    removeShare,
    grantShareAccess,
    revokeShareAccess,
    isShareGranted,
    listShares: () => Array.from(shares.values()),
    getShare: (id) => shares.get(id) ?? null,
    grantsOfShare: (shareId) => grants.filter((g) => g.shareId === shareId),
    granteesOf: (shareId) => grants.filter((g) => g.shareId === shareId).map((g) => g.peerId),
    // {id, label} of the shares granted to the peer, in share order.
    sharesGrantedTo: (peerId) =>
      Array.from(shares.values())
        .filter((s) => isShareGranted(s.id, peerId))
        .map((s) => ({ id: s.id, label: s.label })),
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

// ---- what peers share and answered --------------------------------------------------------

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
  const asked = { browse: new Set(), text: new Set() };
  const media = new Map(); // key -> state
  const frames = new Map(); // key -> { parts, bytes }
  const generations = new Map();
  const expectedPulls = new Set();

  function setPeerShares(peerId, list) {
    const kept = [];
    for (const e of list) {
      if (kept.length >= maxPeerShares) break;
      if (!e || typeof e !== 'object' || typeof e.id !== 'string' || e.id === '') continue;
      kept.push({ id: e.id, label: String(e.label ?? '').slice(0, maxShareLabelChars) });
    }
    peerShares.set(peerId, kept);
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

  function releaseUrl(key) {
    const state = media.get(key);
    if (state?.blobUrl) objectUrls.revokeObjectURL(state.blobUrl);
  }

  function failMediaPreview(peerId, shareId, relPath, error) {
    const key = previewKey(peerId, shareId, relPath);
    frames.delete(key);
    releaseUrl(key);
    media.set(key, { error });
    notify();
  }

  return {
    setPeerShares,
    getPeerShares: (peerId) => peerShares.get(peerId) ?? [],
    peerHasShares: (peerId) => (peerShares.get(peerId)?.length ?? 0) > 0,
    dropPeerShare,

    // Answers are taken only for what was asked and is not answered yet.
    requestBrowse(peerId, shareId, relPath) {
      asked.browse.add(previewKey(peerId, shareId, relPath));
    },
    isBrowseAsked: (peerId, shareId, relPath) => asked.browse.has(previewKey(peerId, shareId, relPath)),
    setBrowseResult(peerId, shareId, relPath, result) {
      const key = previewKey(peerId, shareId, relPath);
      if (!asked.browse.delete(key)) return false;
      browse.set(key, result);
      notify();
      return true;
    },
    getBrowseResult: (peerId, shareId, relPath) => browse.get(previewKey(peerId, shareId, relPath)),
    requestTextPreview(peerId, shareId, relPath) {
      const key = previewKey(peerId, shareId, relPath);
      asked.text.add(key);
      text.set(key, { loading: true });
      notify();
    },
    setTextPreview(peerId, shareId, relPath, result) {
      const key = previewKey(peerId, shareId, relPath);
      if (!asked.text.delete(key)) return false;
      text.set(key, result);
      notify();
      return true;
    },
    getTextPreview: (peerId, shareId, relPath) => text.get(previewKey(peerId, shareId, relPath)),

    getMediaPreview: (peerId, shareId, relPath) => media.get(previewKey(peerId, shareId, relPath)),
    startMediaPreview(peerId, shareId, relPath) {
      const key = previewKey(peerId, shareId, relPath);
      releaseUrl(key);
      frames.set(key, { parts: [], bytes: 0, count: 0 });
      const generation = (generations.get(key) ?? 0) + 1;
      generations.set(key, generation);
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
    checkMediaPreviewStarted(peerId, shareId, relPath, generation) {
      const key = previewKey(peerId, shareId, relPath);
      const state = media.get(key);
      if (generations.get(key) !== generation || !state?.loading || state.received !== 0) return;
      failMediaPreview(peerId, shareId, relPath, 'preview unavailable from this peer — download it instead');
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

    expectPull: (peerId, fileName) => expectedPulls.add(`${peerId}\u0000${fileName}`),
    consumeExpectedPull: (peerId, fileName) => expectedPulls.delete(`${peerId}\u0000${fileName}`),

    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

// ---- shares already announced in the chat ---------------------------------------------------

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
  };
}

// ---- share events in the chat --------------------------------------------------------------

function recordShareEvent(context, peerId, event, direction, label) {
  const { session } = context;
  const own = context.identityRef?.current;
  if (!own) return;
  const record =
    direction === 'incoming'
      ? session.createShareEventMessage(peerId, senderNameOf(session, peerId), own.public_key, event, direction, label)
      : session.createShareEventMessage(own.public_key, own.display_name ?? '', peerId, event, direction, label);
  if (direction === 'incoming') record.senderDeviceId = '';
  session.messageStore.addMessage(record);
}

// ---- the operations of the network context ---------------------------------------------------
// Each gets a SendContext; nothing goes out while no link to the peer is open.

export function loadShares(session) {
  return session.shares.loadShares();
}

export function sharesGrantedTo(session, peerId) {
  return session.shares.sharesGrantedTo(peerId);
}

const send = (context, peerId, message) => context.connMgr.sendTo(peerId, wire(message));
const labelOf = (shares, shareId) => shares.getShare(shareId)?.label || defaultLabel;

export async function grantShare(context, shareId, peerId) {
  const { shares } = context.session;
  const label = labelOf(shares, shareId);
  const written = shares.grantShareAccess(shareId, peerId);
  send(context, peerId, { type: 'share-list', shares: shares.sharesGrantedTo(peerId) });
  recordShareEvent(context, peerId, 'shared', 'outgoing', label);
  await written;
}

export async function revokeShare(context, shareId, peerId) {
  const { shares } = context.session;
  const label = labelOf(shares, shareId);
  const written = shares.revokeShareAccess(shareId, peerId);
  send(context, peerId, { type: 'share-revoke', shareId });
  recordShareEvent(context, peerId, 'revoked', 'outgoing', label);
  await written;
}

export async function removeShareDir(context, shareId) {
  const { shares } = context.session;
  const grantees = shares.granteesOf(shareId);
  const label = labelOf(shares, shareId);
  const written = shares.removeShare(shareId);
  for (const peerId of grantees) {
    send(context, peerId, { type: 'share-revoke', shareId });
    recordShareEvent(context, peerId, 'revoked', 'outgoing', label);
  }
  await written;
}

// Awaited only once it went out: without a link a later look asks again.
export function browseShare(context, peerId, shareId, relPath) {
  if (send(context, peerId, { type: 'share-browse-req', shareId, relPath })) context.session.peerShares.requestBrowse(peerId, shareId, relPath);
}

export function pullShareFile(context, peerId, shareId, relPath, fileName) {
  context.session.peerShares.expectPull(peerId, fileName);
  send(context, peerId, { type: 'share-pull-req', shareId, relPath });
}

export function viewShareFile(context, peerId, shareId, relPath) {
  context.session.peerShares.requestTextPreview(peerId, shareId, relPath);
  send(context, peerId, { type: 'share-view-req', shareId, relPath });
}

export function viewShareFileBinary(context, peerId, shareId, relPath) {
  const { peerShares, clock } = context.session;
  const generation = peerShares.startMediaPreview(peerId, shareId, relPath);
  send(context, peerId, { type: 'share-view-bin-req', shareId, relPath });
  clock.setTimeout(() => peerShares.checkMediaPreviewStarted(peerId, shareId, relPath, generation), previewStartMs);
}

// ---- the owner's side: answering requests ---------------------------------------------------

function peerOf(context, key) {
  return isSelfKey(key) && context.localPeerId ? context.localPeerId : key;
}

function reject(context) {
  context.session.metrics.count('webrtc.rejected', 1);
}

// Announcements come only from accepted contacts and the own devices.
function mayAnnounce(context, key) {
  if (isSelfKey(key)) return context.localPeerId !== null;
  return context.session.contacts.getContact(key)?.status === 'accepted';
}

function maxMessageBytes(context, key) {
  return context.connMgr.get(key)?.maxMessageSize ?? defaultChannelMaxMessageBytes;
}

// The longest answer of `build(n)` (n from 0 to `count`) that fits `max`
// bytes; null when not even n = 0 fits.
function longestFitting(build, count, max) {
  const fits = (n) => utf8ByteLength(build(n)) <= max;
  if (fits(count)) return build(count);
  if (!fits(0)) return null;
  let lo = 0;
  let hi = count;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (fits(mid)) lo = mid;
    else hi = mid;
  }
  return build(lo);
}

// A request's fields, the requester, and whether it holds the grant.
function admitRequest(context, key, message, what) {
  const { shareId, relPath } = message;
  if (typeof shareId !== 'string' || typeof relPath !== 'string') {
    reject(context);
    return null;
  }
  const requester = peerOf(context, key);
  if (!context.session.shares.isShareGranted(shareId, requester)) {
    context.session.log.file.warn(`ignoring ${what} from ${short(requester)} — not granted`);
    return null;
  }
  return { shareId, relPath, requester };
}

export async function handleShareBrowseReqMessage(context, key, message) {
  const req = admitRequest(context, key, message, 'share-browse');
  if (!req) return;
  const { shareId, relPath, requester } = req;
  let entries = [];
  let error = null;
  try {
    entries = await context.session.commands.shareListDir({ shareId, peerId: requester, relPath });
  } catch (err) {
    error = String(err);
  }
  const build = (n) =>
    wire(error === null ? { type: 'share-browse-resp', shareId, relPath, entries: entries.slice(0, n) } : { type: 'share-browse-resp', shareId, relPath, entries: [], error });
  const text = longestFitting(build, error === null ? entries.length : 0, maxMessageBytes(context, key));
  if (text !== null) context.connMgr.sendTo(key, text);
}

export async function handleShareViewReqMessage(context, key, message) {
  const req = admitRequest(context, key, message, 'share-view');
  if (!req) return;
  const { shareId, relPath, requester } = req;
  let answer;
  try {
    const { content, truncated } = await context.session.commands.shareReadText({ shareId, peerId: requester, relPath });
    // Cut at a character boundary to fit the link, escaping included.
    const build = (n) => {
      const last = n > 0 && n < content.length ? content.charCodeAt(n - 1) : 0;
      const cut = last >= 0xd800 && last <= 0xdbff ? n - 1 : n;
      return wire({ type: 'share-view-resp', shareId, relPath, content: content.slice(0, cut), truncated: truncated || cut < content.length });
    };
    answer = longestFitting(build, content.length, maxMessageBytes(context, key));
  } catch (err) {
    answer = wire({ type: 'share-view-resp', shareId, relPath, content: '', truncated: false, error: String(err) });
  }
  if (answer !== null) context.connMgr.sendTo(key, answer);
}

export async function handleSharePullReqMessage(context, key, message) {
  const req = admitRequest(context, key, message, 'share-pull');
  if (!req) return;
  const { shareId, relPath, requester } = req;
  const { session } = context;
  try {
    const { path, size } = await session.commands.shareResolveFile({ shareId, peerId: requester, relPath });
    await context.fileMgr.sendOffer(requester, path, context.identityRef?.current ?? null, { shareId, relPath });
    if (requester === context.localPeerId) pushSyncNotice(makeSyncContext({ ...context, session }));
    session.log.file.info(`serving pull "${relPath}" to ${short(requester)} (${size}B)`);
  } catch (err) {
    session.log.file.warn(`share pull from ${short(requester)} failed:`, err);
  }
}

export async function handleShareViewBinReqMessage(context, key, message) {
  const req = admitRequest(context, key, message, 'share-view-bin');
  if (!req) return;
  const { shareId, relPath, requester } = req;
  const { commands, clock, log } = context.session;
  const link = connectionLink(context.connMgr, key);
  const frame = (fields) => link.send(wire({ type: 'share-view-bin-resp', shareId, relPath, ...fields }));
  const errorFrame = (error) => frame({ seq: 0, data: '', eof: true, error });
  try {
    const { path, size } = await commands.shareResolveFile({ shareId, peerId: requester, relPath });
    if (size > maxPreviewBytes) return errorFrame('file too large to preview — download it instead');
    if (size === 0) return frame({ seq: 0, data: '', eof: true, size: 0 });
    for (let seq = 0, offset = 0; offset < size; seq += 1, offset += previewFrameBytes) {
      const data = await commands.readFileChunk({ path, offset, length: previewFrameBytes });
      // Like a transfer, the stream waits while the channel's queue is long.
      if (link.buffered() > maxBufferedBytes && !(await link.drained(maxBufferedBytes))) return undefined;
      const eof = offset + previewFrameBytes >= size;
      if (!frame(seq === 0 ? { seq, data, eof, size } : { seq, data, eof })) return undefined;
      if ((seq + 1) % 8 === 0) await new Promise((resolve) => clock.setTimeout(resolve, 5));
    }
    log.file.info(`streamed preview "${relPath}" to ${short(requester)} (${size}B)`);
  } catch (err) {
    errorFrame(String(err));
  }
  return undefined;
}

// ---- the browsing side: announcements and answers --------------------------------------------

export async function handleShareListMessage(context, key, message) {
  const { session } = context;
  if (!mayAnnounce(context, key)) {
    session.log.webrtc.warn(`rejected share-list from ${short(key)} — not a contact`);
    return reject(context);
  }
  if (!Array.isArray(message.shares)) return reject(context);
  const peer = peerOf(context, key);
  const kept = session.peerShares.setPeerShares(peer, message.shares);
  session.log.file.info(`peer ${short(peer)} shares ${message.shares.length} folder(s)`);
  // Only the entries kept are announced, with the label as listed.
  for (const id of session.seenShares.markSharesSeen(peer, kept.map((s) => s.id))) {
    recordShareEvent(context, peer, 'shared', 'incoming', kept.find((s) => s.id === id)?.label || defaultLabel);
  }
  return undefined;
}

export async function handleShareRevokeMessage(context, key, message) {
  const { session } = context;
  if (!mayAnnounce(context, key)) {
    session.log.webrtc.warn(`rejected share-revoke from ${short(key)} — not a contact`);
    return reject(context);
  }
  const { shareId } = message;
  if (typeof shareId !== 'string') return undefined;
  const peer = peerOf(context, key);
  const listed = session.peerShares.getPeerShares(peer).find((s) => s.id === shareId);
  // An event only for a share this peer announced.
  const announced = Boolean(listed) || session.seenShares.hasSeen(peer, shareId);
  session.peerShares.dropPeerShare(peer, shareId);
  session.seenShares.forgetSeenShare(peer, shareId);
  if (announced) recordShareEvent(context, peer, 'revoked', 'incoming', listed?.label || defaultLabel);
  session.log.file.info(`peer ${short(peer)} revoked share ${String(shareId).slice(0, 8)}`);
  return undefined;
}

const isEntry = (e) =>
  e && typeof e === 'object' && typeof e.name === 'string' && typeof e.isDir === 'boolean' && typeof e.size === 'number';

export async function handleShareBrowseRespMessage(context, key, message) {
  const { shareId, relPath, error, entries } = message;
  if (typeof shareId !== 'string' || typeof relPath !== 'string') return reject(context);
  const result = typeof error === 'string' && error !== '' ? { error } : { entries: Array.isArray(entries) ? entries.filter(isEntry) : [] };
  context.session.peerShares.setBrowseResult(peerOf(context, key), shareId, relPath, result);
  return undefined;
}

export async function handleShareViewRespMessage(context, key, message) {
  const { shareId, relPath, error, content, truncated } = message;
  if (typeof shareId !== 'string' || typeof relPath !== 'string') return reject(context);
  const result =
    typeof error === 'string' && error !== '' ? { error } : { content: typeof content === 'string' ? content : '', truncated: Boolean(truncated) };
  context.session.peerShares.setTextPreview(peerOf(context, key), shareId, relPath, result);
  return undefined;
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export async function handleShareViewBinRespMessage(context, key, message) {
  const { shareId, relPath, error, seq, data, eof, size } = message;
  if (typeof shareId !== 'string' || typeof relPath !== 'string') return reject(context);
  const { peerShares } = context.session;
  const peer = peerOf(context, key);
  if (typeof error === 'string' && error !== '') return peerShares.failMediaPreview(peer, shareId, relPath, error);
  if (typeof seq !== 'number' || seq < 0) return reject(context);
  let bytes = new Uint8Array(0);
  if (typeof data === 'string' && data !== '') {
    try {
      bytes = base64ToBytes(data);
    } catch {
      return peerShares.failMediaPreview(peer, shareId, relPath, 'preview decode failed');
    }
  }
  peerShares.appendMediaPreviewFrame(peer, shareId, relPath, {
    seq,
    bytes,
    eof: eof === true,
    total: typeof size === 'number' ? size : undefined,
    mime: mimeTypeForPath(relPath) ?? 'application/octet-stream',
  });
  return undefined;
}
