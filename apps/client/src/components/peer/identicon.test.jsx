import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { identiconBytes, identiconCells, identiconColor } from './identicon.js';
import { Identicon } from './Identicon.jsx';

afterEach(cleanup);

const filled = (rows) => rows.flat().filter(Boolean).length;

describe('identicon', () => {
  it.each([
    ['00000000', []],
    ['ffff', [255, 255]],
    ['0a1B', [10, 27]],
    ['123', [18]],
  ])('reads the bytes of %s', (key, first) => {
    const bytes = identiconBytes(key);
    expect(bytes).toHaveLength(8);
    expect(bytes.slice(0, first.length)).toEqual(first);
    expect(bytes.slice(first.length).every((b) => b === 0)).toBe(true);
  });

  it.each([
    [[0, 0, 0, 0], 'hsl(0, 50%, 55%)'],
    [[104, 1, 29, 14], 'hsl(0, 79%, 69%)'], // 104 + 256 = 360
    [[255, 255, 30, 15], `hsl(${(255 + 255 * 256) % 360}, 50%, 55%)`],
  ])('colour of %j', (bytes, want) => {
    expect(identiconColor([...bytes, 0, 0, 0, 0])).toBe(want);
  });

  it.each([
    ['bytes 4 and 5 zero', [0, 0], 0],
    ['bytes 4 and 5 all ones', [255, 255], 25],
  ])('%s fill %i cells', (_, [b4, b5], count) => {
    expect(filled(identiconCells([1, 2, 3, 4, b4, b5, 0, 0]))).toBe(count);
  });

  it('mirrors the columns and takes row r from bits 3r..3r+2', () => {
    // bit 0 (row 0, column 0) and bit 5 (row 1, column 2) and bit 14 (row 4, column 2)
    const rows = identiconCells([0, 0, 0, 0, 0b00100001, 0b01000000, 0, 0]);
    expect(rows).toEqual([
      [true, false, false, false, true],
      [false, false, true, false, false],
      [false, false, false, false, false],
      [false, false, false, false, false],
      [false, false, true, false, false],
    ]);
  });

  it('draws the background and one square per filled cell, named by the last six characters', () => {
    const a = 'ffffffffffff' + '0'.repeat(46) + 'abcdef';
    const b = 'ffffffffffff' + '1'.repeat(46) + '123456';
    render(
      <>
        <Identicon publicKey={a} size={40} />
        <Identicon publicKey={b} size={40} />
        <Identicon publicKey={a} />
      </>,
    );
    const [first, second, third] = screen.getAllByRole('img');
    expect(first.getAttribute('aria-label')).toBe('Avatar for abcdef');
    expect(second.getAttribute('aria-label')).toBe('Avatar for 123456');
    expect(first.getAttribute('width')).toBe('40');
    expect(third.getAttribute('width')).toBe('32');
    const rects = first.querySelectorAll('rect');
    expect(rects).toHaveLength(26);
    expect(rects[0].getAttribute('fill')).toBe('#1a1a2e');
    expect(rects[0].getAttribute('rx')).toBe('8');
    expect(rects[1].getAttribute('width')).toBe('8');
    // keys that agree in their first six bytes draw the same picture
    expect(second.innerHTML).toBe(first.innerHTML);
  });
});
