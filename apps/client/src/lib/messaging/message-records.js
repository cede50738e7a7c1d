// Message records: their order, their conversation key, the sorted lists and
// bounded sets that hold them, and the makers of new records.
import { monotonicFactory } from 'ulid';
import { messageFields } from '../native/store-schema.js';

// Ids are ordered as the database orders them (binary UTF-8, which is code
// point order). JavaScript's `<` compares UTF-16 units and would put
// characters above U+FFFF before U+E000..U+FFFF.
export function compareIds(a, b) {
  if (a === b) return 0;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i += 1) {
    let x = a.charCodeAt(i);
    let y = b.charCodeAt(i);
    if (x !== y) {
      if (x >= 0xd800 && y >= 0xd800) {
        x = x >= 0xe000 ? x - 0x800 : x + 0x2000;
        y = y >= 0xe000 ? y - 0x800 : y + 0x2000;
      }
      return x < y ? -1 : 1;
    }
  }
  return a.length < b.length ? -1 : 1;
}

// Both directions of a conversation share one key: the smaller id first.
export function conversationKey(a, b) {
  return compareIds(a, b) <= 0 ? `${a}:${b}` : `${b}:${a}`;
}

// The fields a record carries to another peer (declared in
// lib/native/store-schema.json), in the records' order.
const peerFields = messageFields.filter((c) => c.toPeer).map((c) => c.field);
const isPeerField = new Set(peerFields);

// The copy of a record for another peer: its fields that go to a peer and
// nothing else, so that the authoring device's id, the delivery state and
// whatever else stays among the user's own devices never leaves them (a
// record read back from the database holds them all). The record itself
// when it holds nothing more.
export function stripDeviceId(record) {
  if (Object.keys(record).every((key) => isPeerField.has(key))) return record;
  const copy = {};
  for (const field of peerFields) if (record[field] !== undefined) copy[field] = record[field];
  return copy;
}

export function typeOf(record) {
  return record.messageType ?? 'text';
}

// Whether a stored row is whole. The feed gives each column with the version
// that last changed it, so a catch-up cut where a version ends can leave a
// row whose later columns have not come yet and hold the schema's defaults:
// a sealed message whose body (changed by an edit) is still the empty text.
// A sealed body is never empty, so such a row waits for the rest.
export function isWholeRow(row) {
  return !(row.encrypted && row.body === '');
}

// What a sealed record shows while it cannot be opened on this device (no key
// for the other party yet, or it does not open with the key there is): a
// stated text in place of the envelope, which never reaches the screen.
const unopenedTexts = {
  text: "Encrypted message — it can't be opened on this device yet",
  'file-offer': "Encrypted file offer — it can't be opened on this device yet",
  'call-event': "Encrypted call record — it can't be opened on this device yet",
  'share-event': "Encrypted share notice — it can't be opened on this device yet",
};

export function unopenedText(messageType) {
  return Object.hasOwn(unopenedTexts, messageType ?? 'text') ? unopenedTexts[messageType ?? 'text'] : unopenedTexts.text;
}

// The shown copy of a record that did not open: `unopened` set, the stated
// text as its body.
export function unopenedRecord(record) {
  return { ...record, body: unopenedText(record.messageType), unopened: true };
}

export function plaintextKey(record) {
  return record.edited ? `${record.id}:${record.editedAt}` : record.id;
}

// Position of the first record whose id is not smaller than `id`.
export function lowerBound(list, id) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (compareIds(list[mid].id, id) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function insertSorted(list, record) {
  const last = list[list.length - 1];
  if (!last || compareIds(last.id, record.id) < 0) list.push(record);
  else list.splice(lowerBound(list, record.id), 0, record);
}

// `list` and `records` (both in id order, no id in both) as one list in id
// order: a new array, made in one pass.
export function mergeSorted(list, records) {
  if (records.length === 0) return list;
  const out = new Array(list.length + records.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < list.length && j < records.length) out[k++] = compareIds(list[i].id, records[j].id) < 0 ? list[i++] : records[j++];
  while (i < list.length) out[k++] = list[i++];
  while (j < records.length) out[k++] = records[j++];
  return out;
}

export function removeSorted(list, id) {
  const at = lowerBound(list, id);
  if (list[at]?.id === id) list.splice(at, 1);
}

export function replaceSorted(list, record) {
  const at = lowerBound(list, record.id);
  if (list[at]?.id === record.id) list[at] = record;
}

// Insertion-ordered sets and maps that drop their oldest entry beyond a bound.
export function addBounded(set, value, max) {
  set.add(value);
  if (set.size > max) set.delete(set.values().next().value);
}

export function setBounded(map, key, value, max) {
  map.set(key, value);
  if (map.size > max) map.delete(map.keys().next().value);
}

// The makers of one session's new records: one ULID factory, so ids made in
// the same millisecond still ascend, and this device's id, read once it can be.
export function createRecordMakers({ clock, getDeviceId }) {
  const newId = monotonicFactory();
  let deviceId = '';

  function thisDeviceId() {
    if (deviceId) return deviceId;
    try {
      const id = getDeviceId();
      if (typeof id === 'string' && id) deviceId = id;
    } catch {
      /* not readable yet: records carry the empty text until it is */
    }
    return deviceId;
  }

  function createMessage(senderPeerId, senderName, recipientPeerId, body, encrypted = false, messageType = 'text', replyTo) {
    const now = clock.now();
    const record = {
      id: newId(now),
      senderPeerId,
      senderName,
      recipientPeerId,
      body,
      timestamp: now,
      encrypted,
      messageType,
      senderDeviceId: thisDeviceId(),
    };
    if (replyTo !== undefined && replyTo !== null) record.replyTo = replyTo;
    return record;
  }

  // `extra`: { pulled: true } for the file a pull from a shared folder asked for.
  function createFileOfferMessage(sender, name, recipient, fileId, fileName, fileSize, extra = {}) {
    return createMessage(sender, name, recipient, JSON.stringify({ fileId, fileName, fileSize, ...extra }), false, 'file-offer');
  }

  function createCallEventMessage(sender, name, recipient, callType, event, direction, durationMs) {
    const body = JSON.stringify({ callType, event, direction, durationMs });
    return createMessage(sender, name, recipient, body, false, 'call-event');
  }

  // `extra`: { waits: true } for a grant whose contact is linked to another
  // own device, so that the folder waits for this device's link.
  function createShareEventMessage(sender, name, recipient, event, direction, label, extra = {}) {
    return createMessage(sender, name, recipient, JSON.stringify({ event, direction, label, ...extra }), false, 'share-event');
  }

  return { thisDeviceId, createMessage, createFileOfferMessage, createCallEventMessage, createShareEventMessage };
}
