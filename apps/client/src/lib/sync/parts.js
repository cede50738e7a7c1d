// Cutting a list that one peer message cannot carry into parts that each fit
// the link. A data channel closes when a text exceeds its maxMessageSize, so
// every part stays under a JSON budget taken from the link, with room left
// for the envelope.
import { defaultChannelMaxMessageBytes, utf8ByteLength } from '../net/limits.js';

export const maxPartJsonBytes = 240 * 1024;
// The envelope's fields and brackets beside the list, with a wide margin.
const envelopeReserve = 16 * 1024;

// The JSON bytes one part may hold on the connection `conn`.
export function partBudget(conn) {
  const max = Number.isFinite(conn?.maxMessageSize) && conn.maxMessageSize > 0 ? conn.maxMessageSize : defaultChannelMaxMessageBytes;
  return Math.max(1024, Math.min(maxPartJsonBytes, max - envelopeReserve));
}

// An item's share of a JSON array: its text and the comma before the next.
export function jsonBytes(item) {
  return utf8ByteLength(JSON.stringify(item)) + 1;
}

/**
 * Consecutive runs of `items`, each at most `budget` bytes of JSON and
 * `maxItems` items. With `groupOf`, consecutive items of one group stay in one
 * part; only a group that cannot fit a part alone is split. An item larger
 * than the budget gets a part of its own. `sizeOf` gives an item's share of
 * the part (jsonBytes unless its text is known already).
 */
export function cutIntoParts(items, budget, { maxItems = Infinity, groupOf = null, sizeOf = jsonBytes } = {}) {
  const parts = [];
  let part = [];
  let bytes = 0;
  const close = () => {
    if (part.length === 0) return;
    parts.push(part);
    part = [];
    bytes = 0;
  };
  for (let i = 0; i < items.length; ) {
    let end = i + 1;
    if (groupOf) {
      const group = groupOf(items[i]);
      while (end < items.length && groupOf(items[end]) === group) end += 1;
    }
    const sizes = items.slice(i, end).map(sizeOf);
    const total = sizes.reduce((a, b) => a + b, 0);
    const count = end - i;
    if (total <= budget && count <= maxItems) {
      if (bytes + total > budget || part.length + count > maxItems) close();
      for (let k = i; k < end; k += 1) part.push(items[k]);
      bytes += total;
    } else {
      for (let k = i; k < end; k += 1) {
        const size = sizes[k - i];
        if (bytes + size > budget || part.length >= maxItems) close();
        part.push(items[k]);
        bytes += size;
      }
    }
    i = end;
  }
  close();
  return parts;
}

// Sends one part on `conn` (`bytes`: its UTF-8 length, where counted
// already). -> whether the link took it.
export function sendPart(conn, text, bytes) {
  return conn.isOpen && conn.send(text, bytes) !== false;
}

// Sends `texts` in order on `conn`; stops at the first the link refuses, so
// that no later part arrives without the ones before it. -> how many went.
export function sendInOrder(conn, texts) {
  let sent = 0;
  for (const text of texts) {
    if (!sendPart(conn, text)) break;
    sent += 1;
  }
  return sent;
}
