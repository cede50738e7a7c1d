import { describe, expect, it } from 'vitest';
import { cutIntoParts, jsonBytes } from './parts.js';

describe('cutIntoParts', () => {
  const item = (group, size) => ({ group, text: 'x'.repeat(size) });

  it('keeps groups whole within the budget and splits only a group too large alone', () => {
    const items = [item(1, 40), item(1, 40), item(2, 40), item(3, 200), item(3, 200), item(4, 10)];
    const budget = jsonBytes(item(0, 40)) * 2 + 5;
    const parts = cutIntoParts(items, budget, { groupOf: (i) => i.group });
    expect(parts.map((p) => p.map((i) => i.group))).toEqual([[1, 1], [2], [3], [3], [4]]);
    expect(parts.flat()).toEqual(items);
  });

  it('bounds the count of a part', () => {
    const parts = cutIntoParts(Array.from({ length: 5 }, (_, i) => i), 1000, { maxItems: 2 });
    expect(parts).toEqual([[0, 1], [2, 3], [4]]);
  });
});
