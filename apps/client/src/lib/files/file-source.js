// What a file send reads from: a granted file on disk (its path) or a file
// object of the web view (picked with the page's own file input or
// dropped); its fingerprint; and the save folder of received files.
//
// A source is { name, size, path?, base64?, readChunk(offset, length) ->
// promise of the chunk's text }: `base64` is true where that text is the
// base64 of the bytes read (made here or by the native side), so ASCII
// alone; a source of another own device's reads, whose texts are what that
// device sent, has none.

export const saveDirKey = 'tarnwick:save-dir';

// Standard base64 with padding, converting at most 8192 bytes a step.
export function bytesToBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(text);
}

export function blobFileSource(file) {
  return {
    name: file.name,
    size: file.size,
    base64: true,
    async readChunk(offset, length) {
      const buffer = await file.slice(offset, offset + length).arrayBuffer();
      return bytesToBase64(new Uint8Array(buffer));
    },
  };
}

// A granted file, read through the native chunk command; null when the path
// names no regular file. A failing stat rejects.
export async function pathFileSource(commands, path) {
  const stat = await commands.statFile({ path });
  if (!stat || stat.isFile !== true) return null;
  return {
    name: stat.name,
    size: stat.size,
    path,
    base64: true,
    readChunk: (offset, length) => commands.readFileChunk({ path, offset, length }),
    // The size the file has now (it may have changed since the offer).
    currentSize: async () => (await commands.statFile({ path })).size,
  };
}

// "{size}:{hash}": the size, and a 32-bit hash (h = h * 33 + c from 5381,
// over the UTF-16 units of the base64 of the first 64 KiB) in lower-case
// hex; "{size}:0" when the read fails.
export async function computeFileFingerprint(source, size = source.size) {
  let h = 5381;
  try {
    const text = await source.readChunk(0, Math.min(65536, size));
    for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, 33) + text.charCodeAt(i)) | 0;
  } catch {
    return `${size}:0`;
  }
  return `${size}:${(h >>> 0).toString(16)}`;
}

// The folder received files go to: the user's choice, else the native
// default (~/tarnwick, made on demand).
export async function getSaveDir(storage, commands) {
  const chosen = storage.read(saveDirKey);
  if (typeof chosen === 'string' && chosen !== '') return chosen;
  return commands.getDefaultSaveDir();
}

export function setSaveDir(storage, path) {
  if (typeof path === 'string' && path !== '') storage.write(saveDirKey, path);
  else storage.remove(saveDirKey);
}
