import { describe, expect, it } from 'vitest';
import { receiptBatches } from './receipts.js';
import { wire } from '../net/wire.js';
import { utf8ByteLength } from '../net/limits.js';

const ids = (n, make = (i) => `01J${String(i).padStart(23, '0')}`) => Array.from({ length: n }, (_, i) => make(i));

describe('receiptBatches', () => {
  it.each([
    ['a few ids fit one message', ids(3), 262144, [3]],
    ['1000 ids at most in one message', ids(2500), 262144, [1000, 1000, 500]],
    ['a small channel splits by bytes', ids(10), 150, [3, 3, 3, 1]],
    ['multi-byte ids count as bytes', ids(4, (i) => `é${i}`.repeat(10)), 100, [1, 1, 1, 1]],
  ])('%s', (_name, list, maxBytes, sizes) => {
    const batches = receiptBatches(list, maxBytes);
    expect(batches.map((b) => b.length)).toEqual(sizes);
    expect(batches.flat()).toEqual(list);
    for (const messageIds of batches) {
      expect(utf8ByteLength(wire({ type: 'message-delivered', messageIds }))).toBeLessThanOrEqual(maxBytes);
    }
  });
});
