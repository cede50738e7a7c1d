// The store's declaration (store-schema.json, which the native build reads
// too): the replicated tables with their columns, and the kinds of message
// records. What the interface asks of it is here.
import schema from './store-schema.json' with { type: 'json' };

const messagesTable = schema.tables.find((t) => t.name === 'messages');
const messageColumnByField = new Map(messagesTable.columns.filter((c) => c.field).map((c) => [c.field, c]));

// The replicated tables in the order replication is enabled on them: what
// own devices exchange. A contact exchanges only those marked withContacts.
export const replicatedTables = schema.tables.map((t) => t.name);
export const contactTables = schema.tables.filter((t) => t.withContacts).map((t) => t.name);

// The columns of `messages` that stay among the user's own devices.
export const ownDeviceColumns = new Set(messagesTable.columns.filter((c) => c.ownDevice).map((c) => c.name));

// Each field of a message record in the records' order, with its column.
export const messageFields = messagesTable.record.map((field) => messageColumnByField.get(field));

// Whether a value is of a column's kind as db_add_message reads it: a text a
// string, an integer a whole number within its range (JSON writes no
// fraction or exponent for it), a flag true or false.
const int64Bound = 2 ** 63;
const int32Bound = 2 ** 31;
function fitsKind(kind, value) {
  if (kind === 'text') return typeof value === 'string';
  if (kind === 'flag') return typeof value === 'boolean';
  if (kind === 'integer') return Number.isInteger(value) && value >= -int64Bound && value < int64Bound;
  if (kind === 'integer32') return Number.isInteger(value) && value >= -int32Bound && value < int32Bound;
  return false;
}

// Whether the store takes a record as it is: every field db_add_message
// takes is there when required and of its column's kind when given (null
// included is refused; an absent optional one takes its default). Keys the
// store does not know are not looked at.
const payloadFields = messageFields.filter((c) => c.payload);
export function fitsMessageStore(record) {
  return payloadFields.every((c) => (record[c.field] === undefined ? c.payload !== 'required' : fitsKind(c.kind, record[c.field])));
}

// The native commands that write rows of the replicated tables, which the
// own devices are told of once the write landed (the contact store tells
// them of its own writes).
export const rowWriteCommands = schema.tables.flatMap((t) => t.writtenBy ?? []);

function defaultOf(column) {
  const sql = column.default ?? '';
  if (column.kind === 'text' || column.kind === 'sealed-blob') return sql.replace(/^'(.*)'$/, '$1');
  if (column.kind === 'flag') return sql !== '' && sql !== '0';
  return sql === '' ? 0 : Number(sql);
}
const defaults = new Map(messageFields.map((c) => [c.field, defaultOf(c)]));

// A field's value as the store keeps it: an absent one is its column's
// default, a flag true or false.
export function storedValue(column, value) {
  if (value === undefined || value === null) return defaults.get(column.field);
  return column.kind === 'flag' ? Boolean(value) : value;
}

// The declared kind of message records (text, file-offer, ...) of a record,
// or null for a type not declared, which is none of the kinds' rules.
const kinds = new Map(schema.kinds.map((k) => [k.name, k]));
export const messageKindNames = schema.kinds.map((k) => k.name);
export function messageKindOf(record) {
  return kinds.get(record.messageType ?? 'text') ?? null;
}

// The bounds of a record from elsewhere (a peer's chat, a row it gives):
// each column of this system's id form holds a ULID, and each time that
// orders or dates the message, the id's own time included, lies at most
// aheadMs past its arrival (`now`). A message then never sorts below every
// later one, nor dates its conversation years ahead; one from a clock that
// runs ahead is taken once its time has come within the bound (its sender
// sends it until a receipt comes).
const ulidForm = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/;
const crockford = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
export function ulidTime(id) {
  let t = 0;
  for (const ch of id.slice(0, 10)) t = t * 32 + crockford.indexOf(ch);
  return t;
}
const idFields = messagesTable.columns.filter((c) => c.ulid && c.field).map((c) => c.field);
const timeFields = messagesTable.columns.filter((c) => c.arrivalBound && c.field).map((c) => c.field);
export const aheadMs = messagesTable.aheadMs ?? 0;
export function withinArrivalBounds(record, now) {
  const latest = now + aheadMs;
  const ids = idFields.every((f) => typeof record[f] === 'string' && ulidForm.test(record[f]) && ulidTime(record[f]) <= latest);
  return ids && timeFields.every((f) => !Number.isFinite(record[f]) || record[f] <= latest);
}
