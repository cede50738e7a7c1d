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
export const chunkPauseEvery = 8;
export const chunkPauseMs = 5;
// The sender waits while more than this is queued on the channel.
export const maxBufferedBytes = 1048576;
// Chunk reads (sender) and writes (receiver) kept in flight at once: the
// native calls run one after the other, but their crossing overlaps.
export const readAhead = 8;
export const writesInFlight = 16;

const base64Text = /^[A-Za-z0-9+/]*={0,2}$/;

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
  if (data.length !== chars || !base64Text.test(data)) return false;
  const pad = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  return pad === padding;
}

