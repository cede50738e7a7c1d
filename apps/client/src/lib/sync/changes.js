// What change sync reads of a change of the replication feed: its shape, the
// message id its key names, which tables a key exchanges, and the length of
// its text on the link. Own devices exchange every replicated table, a
// contact only the messages; the message columns kept among own devices
// never go to a contact (all declared in lib/native/store-schema.json).
import { maxReceivedBodyChars } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { contactTables, replicatedTables } from '../native/store-schema.js';

export const ownDeviceTables = replicatedTables;
// The contact list's tables, which only own devices exchange.
export const contactListTables = new Set(['contacts', 'deleted_contacts']);

export const maxResponseChanges = 10000;
export const maxValChars = maxReceivedBodyChars;

export function syncTablesFor(key) {
  return isSelfKey(key) ? ownDeviceTables : contactTables;
}

export const isAcceptedContact = (session, key) => session.contacts.getContactState(key)?.status === 'accepted';

// The four numbers must be safe integers: a fraction or a value past 2^53
// fails the native argument reading of the whole set.
export function isValidChange(value) {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof value.table === 'string' &&
    typeof value.pk === 'string' &&
    typeof value.cid === 'string' &&
    typeof value.siteId === 'string' &&
    (value.val === null || typeof value.val === 'string') &&
    Number.isSafeInteger(value.colVersion) &&
    Number.isSafeInteger(value.dbVersion) &&
    Number.isSafeInteger(value.cl) &&
    Number.isSafeInteger(value.seq)
  );
}

const messageIdShape = /^[0-9A-Za-z]{26}$/;
const hexLiteral = /^[Xx]'([0-9A-Fa-f]*)'$/;

// The message id a change's key names: the extension's packed key of one
// text column in its one encoding (1 column, the type byte of a text with a
// one-byte length, that length, the id's bytes), the only form the extension
// and the native apply read as a message. A key in any other form names none.
// An id is ASCII letters and digits, so its bytes are its characters: a byte
// of a longer UTF-8 sequence makes a character outside that shape either way.
export function decodeMessagePk(pk) {
  if (typeof pk !== 'string') return null;
  const hex = hexLiteral.exec(pk)?.[1];
  if (hex === undefined || hex.length < 6 || hex.length % 2 !== 0) return null;
  const byteAt = (i) => parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  const length = hex.length / 2;
  if (byteAt(0) !== 1 || byteAt(1) !== 0x0b || byteAt(2) !== length - 3) return null;
  let id = '';
  for (let i = 3; i < length; i += 1) id += String.fromCharCode(byteAt(i));
  return messageIdShape.test(id) ? id : null;
}

// The message id (or null) of each key among the changes of `messages`,
// each key read once: a message's changes share its key.
export function messageIdsByPk(changes) {
  const ids = new Map();
  for (const c of changes) if (c.table === 'messages' && !ids.has(c.pk)) ids.set(c.pk, decodeMessagePk(c.pk));
  return ids;
}

export function messageIdsOf(changes) {
  const ids = new Set(messageIdsByPk(changes).values());
  ids.delete(null);
  return Array.from(ids);
}

export function highestVersion(changes) {
  let top = -Infinity;
  for (const c of changes) if (c.dbVersion > top) top = c.dbVersion;
  return top;
}

// The length of a change's JSON text (JSON.stringify's, as a part carries
// it), exact for texts that need no escapes; escapes only add to it.
const changeScaffold = '{"table":"","pk":"","cid":"","val":,"colVersion":,"dbVersion":,"siteId":"","cl":,"seq":}'.length;
export function changeChars(c) {
  const val = typeof c.val === 'string' ? c.val.length + 2 : 4;
  return (
    changeScaffold + val + String(c.table ?? '').length + String(c.pk ?? '').length + String(c.cid ?? '').length +
    String(c.siteId ?? '').length + String(c.colVersion).length + String(c.dbVersion).length + String(c.cl).length + String(c.seq).length
  );
}

// The text a part's changes take on the link, for a part handed over
// without its text: as the serving side writes it, less any escapes inside
// the texts (so never more than it).
export const partScaffold = '{"type":"cr-sync-response","changes":[],"dbVersion":0,"v":3}'.length;
export function partChars(changes) {
  let n = partScaffold - 1;
  for (const c of changes) if (typeof c === 'object' && c !== null) n += changeChars(c) + 1;
  return n;
}
