import { describe, expect, it } from 'vitest';
import { wire } from './wire.js';

describe('wire', () => {
  it('adds "v": 3 after the fields, overwriting one given', () => {
    expect(wire({ v: 1, type: 'typing', isTyping: true })).toBe('{"type":"typing","isTyping":true,"v":3}');
  });
});
