import { afterEach, describe, expect, it, vi } from 'vitest';
import { answerSearchRequest } from './message-search.js';
import { snippetParts } from './snippet.js';

const messages = [
  { id: 'a', body: 'say ABC now' },
  { id: 'b', body: 'nothing here' },
  { id: 'c', body: 'abcabc' },
  { id: 'd', body: null },
];

describe('message-search worker contract', () => {
  it.each([
    ['matches in any case, in request order', { id: 3, query: ' ABC ', messages }, { id: 3, ids: ['a', 'c'] }],
    ['an empty query matches nothing', { id: 4, query: '', messages }, { id: 4, ids: [] }],
    ['a blank query matches nothing', { id: 5, query: '   ', messages }, { id: 5, ids: [] }],
    ['no match', { id: 6, query: 'zzz', messages }, { id: 6, ids: [] }],
    ['a request without messages', { id: 7, query: 'x' }, { id: 7, ids: [] }],
  ])('%s', (_, request, reply) => {
    expect(answerSearchRequest(request)).toEqual(reply);
  });

  describe('the worker script', () => {
    afterEach(() => vi.unstubAllGlobals());

    it('answers each message it receives', async () => {
      const scope = { postMessage: vi.fn() };
      vi.stubGlobal('self', scope);
      await import('./message-search.worker.js');
      scope.onmessage({ data: { id: 1, query: 'here', messages } });
      scope.onmessage({ data: { id: 2, query: '', messages } });
      expect(scope.postMessage.mock.calls).toEqual([[{ id: 1, ids: ['b'] }], [{ id: 2, ids: [] }]]);
    });
  });
});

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
