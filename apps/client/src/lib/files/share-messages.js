// The nine peer messages of folder sharing. Handlers get (context, key,
// message) with the connection key; the peer is the own peer id for an own
// device. Answers go back on the link the request came on, cut to fit that
// link's largest message.
import { short } from '../platform/log.js';
import { defaultChannelMaxMessageBytes, utf8ByteLength } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { wire } from '../net/wire.js';
import { connectionLink } from './file-transfer.js';
import { maxBufferedBytes } from './transfer-rules.js';
import { mimeTypeForPath } from './share-kinds.js';
import { defaultLabel, notGrantedText, recordShareEvent } from './folder-sharing.js';
import { senderNameOf } from './transfer-messages.js';

export const maxPreviewBytes = 33554432;
export const previewFrameBytes = 65536;

// ---- the owner's side: answering requests ---------------------------------------------------

function peerOf(context, key) {
  return isSelfKey(key) && context.localPeerId ? context.localPeerId : key;
}

function reject(context) {
  context.session.metrics.count('webrtc.rejected', 1);
}

// Announcements come only from accepted contacts and the own devices, and
// requests are answered only for them.
function isContactOrOwnDevice(context, key) {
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

// A request's fields, the requester, and whether it may have an answer: a
// grant, held by an own device or an accepted contact (a grant outlives no
// contact).
function admitRequest(context, key, message, what) {
  const { session } = context;
  const { shareId, relPath } = message;
  if (typeof shareId !== 'string' || typeof relPath !== 'string') {
    reject(context);
    return null;
  }
  const requester = peerOf(context, key);
  if (!isContactOrOwnDevice(context, key)) {
    session.log.file.warn(`ignoring ${what} from ${short(requester)} — not a contact`);
    return null;
  }
  if (!session.shares.isShareGranted(shareId, requester)) {
    // A contact hears that it is not granted (it lists the share from
    // before a revoke it missed); a request of an own device may be for a
    // share of another own device, which answers it.
    if (isSelfKey(key)) {
      session.log.file.warn(`ignoring ${what} from ${short(requester)} — not granted`);
    } else {
      session.log.file.warn(`refused ${what} from ${short(requester)} — not granted`);
      context.connMgr.sendTo(key, wire({ type: 'share-revoke', shareId }));
    }
    return null;
  }
  return { shareId, relPath, requester };
}

export async function handleShareBrowseReqMessage(context, key, message) {
  const req = admitRequest(context, key, message, 'share-browse');
  if (!req) return;
  const { shareId, relPath, requester } = req;
  let listing = { entries: [], omitted: 0 };
  let error = null;
  try {
    listing = await context.session.commands.shareListDir({ shareId, peerId: requester, relPath });
  } catch (err) {
    error = String(err);
  }
  const { entries } = listing;
  // The entries that do not fit the link are left out too, and "omitted"
  // counts them with those the folder's listing left out. It is there only
  // when something was: a peer that reads the entries alone gets the
  // listing as ever.
  const build = (n) => {
    if (error !== null) return wire({ type: 'share-browse-resp', shareId, relPath, entries: [], error });
    const omitted = listing.omitted + entries.length - n;
    const resp = { type: 'share-browse-resp', shareId, relPath, entries: entries.slice(0, n) };
    return wire(omitted > 0 ? { ...resp, omitted } : resp);
  };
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
      let data;
      try {
        data = await commands.readFileChunk({ path, offset, length: previewFrameBytes });
      } catch (err) {
        // The read's own words name the file and the system: the peer is
        // told only that it failed.
        log.file.warn(`preview of "${relPath}" for ${short(requester)} could not be read:`, err);
        return errorFrame('read failed');
      }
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
  if (!isContactOrOwnDevice(context, key)) {
    session.log.webrtc.warn(`rejected share-list from ${short(key)} — not a contact`);
    return reject(context);
  }
  if (!Array.isArray(message.shares)) return reject(context);
  const peer = peerOf(context, key);
  // A contact's list is what the device holding its link grants now: a
  // share no longer in it ends every request still waiting for it.
  if (!isSelfKey(key)) {
    const now = new Set(message.shares.map((e) => e?.id));
    const why = notGrantedText(senderNameOf(session, peer));
    for (const { id } of session.peerShares.getPeerShares(peer)) {
      if (!now.has(id)) session.peerShares.withdrawShare(peer, id, why, { note: false });
    }
  }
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
  if (!isContactOrOwnDevice(context, key)) {
    session.log.webrtc.warn(`rejected share-revoke from ${short(key)} — not a contact`);
    return reject(context);
  }
  const { shareId } = message;
  if (typeof shareId !== 'string') return undefined;
  const peer = peerOf(context, key);
  const listed = session.peerShares.getPeerShares(peer).find((s) => s.id === shareId);
  // An event only for a share this peer announced.
  const announced = Boolean(listed) || session.seenShares.hasSeen(peer, shareId);
  // Whatever was asked of it and is still waiting is not granted.
  session.peerShares.withdrawShare(peer, shareId, notGrantedText(senderNameOf(session, peer)));
  session.seenShares.forgetSeenShare(peer, shareId);
  if (announced) recordShareEvent(context, peer, 'revoked', 'incoming', listed?.label || defaultLabel);
  session.log.file.info(`peer ${short(peer)} revoked share ${String(shareId).slice(0, 8)}`);
  return undefined;
}

const isEntry = (e) =>
  e && typeof e === 'object' && typeof e.name === 'string' && typeof e.isDir === 'boolean' && typeof e.size === 'number';

export async function handleShareBrowseRespMessage(context, key, message) {
  const { shareId, relPath, error, entries, omitted } = message;
  if (typeof shareId !== 'string' || typeof relPath !== 'string') return reject(context);
  let result;
  if (typeof error === 'string' && error !== '') result = { error };
  else {
    result = { entries: Array.isArray(entries) ? entries.filter(isEntry) : [] };
    // How many entries the owner left out of the listing, when it says.
    if (Number.isSafeInteger(omitted) && omitted > 0) result.omitted = omitted;
  }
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
