// The pure pieces of change sync: reading a message id out of a change's
// key, and the shape test of a received change.
import { describe, expect, it } from 'vitest';
import { decodeMessagePk, isValidChange } from './changes.js';

const id = '01HZX3K9QW7RTV5M2N8B4C6D0E';
const hexOf = (text) => Array.from(new TextEncoder().encode(text), (b) => b.toString(16).padStart(2, '0')).join('');
// The extension's packed key: 1 column, a type byte, the length, the bytes.
const packed = (text, first = '01') => `X'${first}0B${text.length.toString(16).padStart(2, '0')}${hexOf(text)}'`.toUpperCase();

describe('decodeMessagePk', () => {
  it.each([
    ['a packed key: 1, a type byte, 26, then the 26 id characters', packed(id), id],
    ['a packed key in lower-case digits', packed(id).toLowerCase().replace(/^x/, 'X'), id],
    ['a packed key written x\'…\'', packed(id).toLowerCase(), id],
    ['a quoted id (the extension takes no such key)', `'${id}'`, null],
    ['a two-byte length', `X'011300${packed(id).slice(6)}`, null],
    ['an eight-byte length', `X'0143${'00'.repeat(7)}${packed(id).slice(6)}`, null],
    ['trailing bytes', packed(id).replace(/'$/, "00'"), null],
    ['a length past the end', packed(id).replace("X'010B1A", "X'010B1B"), null],
    ['a blob', packed(id).replace("X'010B", "X'010C"), null],
    ['an integer', "X'010907'", null],
    ['a quoted id of 25 characters', `'${id.slice(1)}'`, null],
    ['a packed key of 25 id characters', packed(id.slice(1)), null],
    ['a quoted text with a doubled quote', `'${id.slice(2)}''x'`, null],
    ['an odd number of digits', packed(id).replace(/'$/, "0'"), null],
    ['a first byte other than 1', packed(id, '02'), null],
    ['fewer than 6 digits', "X'0101'", null],
    ['a digit that is not hexadecimal', packed(id).replace('0B', '0G'), null],
    ['an id with a two-byte character among its 26', `X'010B1B${hexOf(`${id.slice(1)}\u00e9`)}'`, null],
    ['an id with a byte that is not UTF-8', `X'010B1A${hexOf(id.slice(1))}E9'`, null],
    ['an unquoted text', id, null],
    ['a lone quote', "'", null],
  ])('%s', (_name, pk, expected) => {
    expect(decodeMessagePk(pk)).toBe(expected);
  });

});

describe('isValidChange', () => {
  const change = { table: 'messages', pk: packed(id), cid: 'body', val: 't:hi', colVersion: 1, dbVersion: 7, siteId: 'AB', cl: 1, seq: 0 };

  it.each([
    ['a whole change', {}, true],
    ['a null val', { val: null }, true],
    ['the largest safe version', { dbVersion: 2 ** 53 - 1 }, true],
    ['a fractional colVersion', { colVersion: 1.5 }, false],
    ['a dbVersion of 2^53', { dbVersion: 2 ** 53 }, false],
    ['a negative cl past -2^53', { cl: -(2 ** 53) }, false],
    ['seq as a string', { seq: '0' }, false],
    ['an infinite dbVersion', { dbVersion: Infinity }, false],
    ['a numeric val', { val: 5 }, false],
    ['no val at all', { val: undefined }, false],
    ['a table that is no string', { table: 1 }, false],
    ['a siteId that is no string', { siteId: null }, false],
  ])('%s', (_name, fields, expected) => {
    expect(isValidChange({ ...change, ...fields })).toBe(expected);
  });

  it('refuses what is no object', () => {
    expect([null, 'change', 7].map(isValidChange)).toEqual([false, false, false]);
  });
});
