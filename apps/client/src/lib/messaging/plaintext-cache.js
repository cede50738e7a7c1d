// The decrypted bodies of sealed records, held in memory only and bounded:
// each under its record's id, or its id and edit time once edited, so that
// an edit never shows the text it replaced. Opening a record fills it.
import { plaintextKey, setBounded, unopenedRecord } from './message-records.js';

export const maxCachedPlaintexts = 5000;

/**
 * @param commands native commands (decryptFromPeer, decryptOwnForPeer)
 * @param log the logger record (crypto channel)
 */
export function createPlaintextCache({ commands, log }) {
  const plaintexts = new Map();

  function cachedPlaintext(record) {
    return plaintexts.get(plaintextKey(record)) ?? null;
  }

  function cachePlaintext(record, text) {
    setBounded(plaintexts, plaintextKey(record), text, maxCachedPlaintexts);
  }

  function forget(record) {
    plaintexts.delete(record.id);
    if (record.edited) plaintexts.delete(plaintextKey(record));
  }

  // The record as shown: its body decrypted where the other party's key is
  // known (cached afterwards), else a copy marked `unopened` with a stated
  // text for its body (message-records.js). An own record is opened as the
  // own identity's envelope: the one for a peer's refuses what this profile
  // sealed.
  async function decryptRecord(record, ownKey, keyOf) {
    if (!record.encrypted) return record;
    const cached = cachedPlaintext(record);
    if (cached !== null) return { ...record, body: cached };
    const own = record.senderPeerId === ownKey;
    const other = own ? record.recipientPeerId : record.senderPeerId;
    const key = keyOf(other);
    if (!key) return unopenedRecord(record);
    const open = own ? commands.decryptOwnForPeer : commands.decryptFromPeer;
    try {
      const text = await open({ remoteX25519PublicHex: key, remotePeerId: other, ciphertextHex: record.body });
      cachePlaintext(record, text);
      return { ...record, body: text };
    } catch {
      log.crypto.warn('failed to decrypt message');
      return unopenedRecord(record);
    }
  }

  // A new list with bodies decrypted where the key is known, one record at a
  // time; the store's records keep their ciphertext.
  async function decryptRecords(records, ownKey, keyOf) {
    const out = [];
    for (const record of records) out.push(await decryptRecord(record, ownKey, keyOf));
    return out;
  }

  return { cachedPlaintext, cachePlaintext, forget, clear: () => plaintexts.clear(), decryptRecord, decryptRecords };
}
