// What every file transfer keeps to: 64 KiB chunks carried as base64 text,
// the size and in-flight limits, the sender's pacing, and the check that a
// received chunk is exactly the base64 of its bytes.
export const chunkSize = 65536;
export const maxFileBytes = 209715200;
export const maxChunks = 3200;
export const maxInflightTransfers = 6;
export const maxInflightBytes = 419430400;
export const maxChunkChars = 120000;
export const chunkStallMs = 60000;
// The sender's pace is the channel's: it hands chunks over until more than
// maxQueuedBytes waits to go, then waits until no more than
// resumeQueuedBytes does, so that the channel never runs dry while the
// page is busy elsewhere. A message sent meanwhile (a chat) queues behind
// what waits: at most maxQueuedBytes.
export const maxQueuedBytes = 4194304;
export const resumeQueuedBytes = 2097152;
// A shared file's preview stream (share-messages.js) waits while more than
// this is queued on the channel.
export const maxBufferedBytes = 1048576;
// Chunk reads kept in flight at once: the native calls run one after the
// other, but their crossing overlaps.
export const readAhead = 16;

// A character outside the base64 alphabet and its padding, searched for
// over the whole text (sooner on a chunk's 87 KB than matching it, or
// searching a slice of it).
const notBase64 = /[^A-Za-z0-9+/=]/;

// Transfers in these states hold a slot of the in-flight limits.
export const activeStatuses = new Set(['pending', 'transferring']);

export function chunkCount(fileSize) {
  return Math.ceil(fileSize / chunkSize);
}

// The base64 length of chunk `index` of a file of `fileSize` bytes, and the
// padding it ends with.
export function expectedChunk(fileSize, index, total) {
  const bytes = index < total - 1 ? chunkSize : fileSize - chunkSize * (total - 1);
  return { bytes, chars: 4 * Math.ceil(bytes / 3), padding: (3 - (bytes % 3)) % 3 };
}

export function isChunkOf(data, fileSize, index, total) {
  const { chars, padding } = expectedChunk(fileSize, index, total);
  if (data.length !== chars) return false;
  const pad = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  if (pad !== padding) return false;
  const firstPad = data.indexOf('=');
  return (firstPad === -1 || firstPad === data.length - pad) && !notBase64.test(data);
}

// A transfer is named by its peer and its id together: the id is the
// sender's choice, so another peer can give the same one. `transfers` maps
// fileId to transfer (the manager's, or the network context's copy); a
// transfer with another peer is none.
export function transferWith(transfers, peerId, fileId) {
  const t = transfers.get(fileId);
  return t && t.peerId === peerId ? t : null;
}
