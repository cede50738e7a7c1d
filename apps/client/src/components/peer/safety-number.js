// The safety number both ends of a conversation compute from the two public
// keys: twelve five-digit groups from the SHA-256 of the keys in text order.

// Groups of a 32-byte digest: group g is the 20-bit value of bytes 2g..2g+2
// (neighbouring groups share a byte), reduced to five decimal digits.
export function safetyNumberGroups(digest) {
  const d = digest;
  const groups = [];
  for (let g = 0; g < 12; g++) {
    const n = (d[2 * g] << 12) | (d[2 * g + 1] << 4) | (d[2 * g + 2] >> 4);
    groups.push(String(n % 100000).padStart(5, '0'));
  }
  return groups;
}

// `subtle` is Web Crypto's SubtleCrypto (the app's own scheme is a secure context).
export async function computeSafetyNumber(localKey, remoteKey, subtle = globalThis.crypto.subtle) {
  const [first, second] = localKey < remoteKey ? [localKey, remoteKey] : [remoteKey, localKey];
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(first + second));
  return safetyNumberGroups(new Uint8Array(digest)).join(' ');
}
