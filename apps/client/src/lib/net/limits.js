// Bounds and checks for everything a peer sends on a data channel: sizes,
// field lengths, per-peer rate windows, the duplicate filter and the small
// field validators the message handlers share.

export const maxPeerMessageBytes = 524288;
export const maxMessageChars = 5000;
export const maxReceivedBodyChars = 35000;
export const maxDisplayNameChars = 50;
export const maxDeviceIdChars = 64;
export const maxIdList = 1000;
export const maxSyncKnownIds = 5000;
export const maxSyncMessages = 2000;
export const maxKnownServerUrls = 100;

// What one data-channel message may carry when the channel does not say
// (UTF-8 bytes, envelope included). A larger send closes the whole channel.
export const defaultChannelMaxMessageBytes = 262144;

export const peerRateLimits = {
  typing: 20,
  'message-reaction': 30,
  'message-read': 60,
  'message-delivered': 60,
  call: 10,
  presence: 10,
  // These run native commands on the main thread for every message.
  'key-rotated': 5,
  contact: 5, // the four contact messages together
  'message-edit': 20,
  'message-deleted': 20,
  // Chats of a peer that is not a contact (nor an own device).
  'stranger-chat': 5,
  // Each offer is a record in the conversation.
  'file-offer': 10,
  // Browse, view, view-bin and pull together: each runs the disk.
  'share-request': 10,
  // Each reads the feed. Asks over it wait for the next window, gathered
  // into one (change-sync.js): an ask dropped would stall its asker.
  'cr-sync-request': 10,
};

export const rateWindowMs = 1000;
export const rateTableMaxKeys = 500;
export const rateStaleMs = 60000;
export const seenWindowMs = 300000;
export const seenMaxKeys = 10000;

const nonAscii = /[\u0080-\uffff]/;

// UTF-8 length without encoding: a lone surrogate counts 3, as the encoder
// writes U+FFFD for it. A text of ASCII alone (a file chunk's base64, most
// JSON) is as long in bytes as in characters, which one scan in the regular
// expression engine tells far sooner than a loop over its characters.
export function utf8ByteLength(text) {
  if (!nonAscii.test(text)) return text.length;
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

export function isAscii(text) {
  return !nonAscii.test(text);
}

// The longest start of `text` whose UTF-8 takes at most `maxBytes`, cut at
// a character boundary (a surrogate pair stays whole).
export function utf8Prefix(text, maxBytes) {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    const pair = c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff;
    const size = c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
    if (bytes + size > maxBytes) return text.slice(0, i);
    bytes += size;
    if (pair) i += 1;
  }
  return text;
}

// The size test of a received text, before it is parsed: characters first,
// bytes only when the character count leaves it open (a character is at
// most 3 bytes).
export function isWithinPeerMessageSize(text) {
  if (text.length > maxPeerMessageBytes) return false;
  if (text.length * 3 <= maxPeerMessageBytes) return true;
  return utf8ByteLength(text) <= maxPeerMessageBytes;
}

function dropOldest(map, max) {
  for (const key of map.keys()) {
    if (map.size <= max) break;
    map.delete(key);
  }
}

// The per-session rate table and duplicate filter. `metrics.count` receives
// "webrtc.rate_limited" for every refused message.
export function createPeerLimits({ clock, metrics }) {
  const windows = new Map();
  const seen = new Map();

  function checkRateLimit(peer, kind) {
    const max = peerRateLimits[kind];
    if (max === undefined) return true;
    const key = `${peer}:${kind}`;
    const now = clock.now();
    const entry = windows.get(key);
    if (!entry || now - entry.windowStart >= rateWindowMs) {
      windows.set(key, { windowStart: now, count: 1 });
      if (windows.size > rateTableMaxKeys) {
        for (const [k, e] of windows) if (now - e.windowStart > rateStaleMs) windows.delete(k);
        dropOldest(windows, rateTableMaxKeys);
      }
      return true;
    }
    if (entry.count >= max) {
      metrics.count('webrtc.rate_limited', 1);
      return false;
    }
    entry.count += 1;
    return true;
  }

  function seenRecently(key) {
    const now = clock.now();
    const t = seen.get(key);
    if (t !== undefined && now - t < seenWindowMs) return true;
    seen.set(key, now);
    if (seen.size > seenMaxKeys) {
      for (const [k, at] of seen) if (now - at > seenWindowMs) seen.delete(k);
      dropOldest(seen, seenMaxKeys);
    }
    return false;
  }

  return { checkRateLimit, seenRecently };
}

// Duplicate-filter key of a received edit. The body is 35000 characters at
// most and up to 10000 keys live for five minutes, so the key carries the
// body's SHA-256 (hex), not the body. Asynchronous: it uses the web view's
// digest, which is only offered as a promise.
export async function editSeenKey(peer, messageId, newBody) {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(newBody));
  let hex = '';
  for (const b of new Uint8Array(digest)) hex += b.toString(16).padStart(2, '0');
  return `edit:${peer}:${messageId}:${hex}`;
}

const hex64 = /^[0-9a-fA-F]{64}$/;

export function isPublicKeyHex(v) {
  return typeof v === 'string' && hex64.test(v);
}

// A peer's display name as it may be shown and stored: 1 to 50 characters.
export function isDisplayName(v) {
  return typeof v === 'string' && v.length >= 1 && v.length <= maxDisplayNameChars;
}

export function isNonEmptyString(v) {
  return typeof v === 'string' && v.length > 0;
}

export function isString(v) {
  return typeof v === 'string';
}

export function isFiniteNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

export function isInteger(v) {
  return Number.isInteger(v);
}

export function isStringArray(v, max = maxIdList) {
  return Array.isArray(v) && v.length <= max && v.every((e) => typeof e === 'string');
}

// A verdict field ("accepted" of a call answer or claim result): anything but
// absent, false, null, 0 or the empty text counts as yes.
export function isTruthyVerdict(v) {
  return v !== undefined && v !== false && v !== null && v !== 0 && v !== '';
}
