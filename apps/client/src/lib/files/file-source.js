// What a file send reads from, for a file object of the web view (picked
// with the page's own file input or dropped): its name, size and chunks.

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
    async readChunk(offset, length) {
      const buffer = await file.slice(offset, offset + length).arrayBuffer();
      return bytesToBase64(new Uint8Array(buffer));
    },
  };
}
