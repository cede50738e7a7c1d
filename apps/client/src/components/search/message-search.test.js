import { afterEach, describe, expect, it, vi } from 'vitest';
import { answerSearchRequest } from './message-search.js';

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
