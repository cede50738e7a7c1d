// Search over the records held in memory of the kinds searched (texts),
// newest first: a sealed one is searched in its decrypted body where one is
// cached, and not at all otherwise (nothing is decrypted for a search).
import { messageKindOf } from '../native/store-schema.js';

/**
 * @param records every record in memory, in id order
 * @param cachedPlaintext (record) -> its decrypted body, or null
 * @returns up to `limit` of { messageId, snippet, senderName, timestamp }, the
 *   snippet with the match inside <mark>
 */
export function searchMessages(records, cachedPlaintext, query, limit = 20) {
  const needle = String(query ?? '').trim().toLowerCase();
  const results = [];
  if (!needle) return results;
  for (let i = records.length - 1; i >= 0 && results.length < limit; i -= 1) {
    const record = records[i];
    if (messageKindOf(record)?.searched !== true) continue;
    const text = record.encrypted ? cachedPlaintext(record) : record.body;
    if (typeof text !== 'string') continue;
    const lower = text.toLowerCase();
    const at = lower.indexOf(needle);
    if (at < 0) continue;
    // Lower-casing can change the length of a few characters; the positions
    // then hold only for the lower-cased text.
    const shown = lower.length === text.length ? text : lower;
    const start = Math.max(0, at - 32);
    const end = Math.min(shown.length, at + needle.length + 32);
    const snippet =
      (start > 0 ? '…' : '') +
      shown.slice(start, at) +
      '<mark>' +
      shown.slice(at, at + needle.length) +
      '</mark>' +
      shown.slice(at + needle.length, end) +
      (end < shown.length ? '…' : '');
    results.push({ messageId: record.id, snippet, senderName: record.senderName ?? '', timestamp: record.timestamp });
  }
  return results;
}
