// The picture of a public key: a colour and a mirrored 5 x 5 grid taken from
// the first eight bytes of the key's hex text.

export function identiconBytes(publicKey) {
  const text = String(publicKey ?? '');
  const bytes = [];
  for (let i = 0; i < 8; i++) {
    const pair = text.slice(2 * i, 2 * i + 2);
    if (pair.length < 2) break;
    const value = parseInt(pair, 16);
    bytes.push(Number.isNaN(value) ? 0 : value);
  }
  while (bytes.length < 8) bytes.push(0);
  return bytes;
}

export function identiconColor(bytes) {
  const hue = (bytes[0] + bytes[1] * 256) % 360;
  const saturation = 50 + (bytes[2] % 30);
  const lightness = 55 + (bytes[3] % 15);
  return `hsl(${hue}, ${saturation}%, ${lightness}%)`;
}

// Rows of five booleans; columns 3 and 4 mirror columns 1 and 0.
export function identiconCells(bytes) {
  const bit = (k) => (bytes[4 + (k >> 3)] >> (k & 7)) & 1;
  const rows = [];
  for (let r = 0; r < 5; r++) {
    const c = [bit(3 * r) === 1, bit(3 * r + 1) === 1, bit(3 * r + 2) === 1];
    rows.push([c[0], c[1], c[2], c[1], c[0]]);
  }
  return rows;
}
