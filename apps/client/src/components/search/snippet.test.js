import { describe, expect, it } from 'vitest';
import { snippetParts } from './snippet.js';

describe('snippetParts', () => {
  it.each([
    ['…before <mark>hello</mark> after…', [{ text: '…before ', mark: false }, { text: 'hello', mark: true }, { text: ' after…', mark: false }]],
    ['see <b><mark>hello</mark></b> <img src=x onerror=alert(1)>there', [{ text: 'see ', mark: false }, { text: 'hello', mark: true }, { text: ' there', mark: false }]],
    ['a < b and c > d', [{ text: 'a  d', mark: false }]],
    ['1 <2 <<mark>x</mark>', [{ text: '1 <2 <', mark: false }, { text: 'x', mark: true }]],
    ['<> and <unclosed', [{ text: '<> and <unclosed', mark: false }]],
    ['', []],
  ])('%j', (snippet, want) => {
    expect(snippetParts(snippet)).toEqual(want);
  });
});
