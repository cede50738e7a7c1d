import { describe, expect, it } from 'vitest';
import { LOG_LEVEL_KEY, createLog } from './log.js';
import { createMemoryStorage } from './storage.js';
import { recordingLog } from '../../testing/fakes.js';

describe('log', () => {
  function linesFor(level) {
    const storage = createMemoryStorage(level === undefined ? {} : { [LOG_LEVEL_KEY]: level });
    const log = recordingLog({ storage });
    log.sync.debug('d');
    log.sync.info('i');
    log.sync.warn('w', { x: 1 });
    log.sync.error('e');
    storage.write(LOG_LEVEL_KEY, 'error'); // read once: no effect now
    log.app.debug('later');
    return log.lines;
  }

  it.each([
    [undefined, ['d', 'i', 'w', 'e', 'later']],
    ['warn', ['w', 'e']],
    ['error', ['e']],
    ['loud', []],
  ])('threshold %s', (level, texts) => {
    expect(linesFor(level).map((p) => p[2])).toEqual(texts);
  });

  it('prints the channel label first, to the matching console output', () => {
    const printed = [];
    const out = Object.fromEntries(['debug', 'log', 'warn', 'error'].map((m) => [m, (...a) => printed.push([m, ...a])]));
    const log = createLog({ storage: createMemoryStorage(), console: out });
    const err = new Error('x');
    log.sync.debug('d');
    log.sync.info('i');
    log.sync.warn('w', { x: 1 });
    log.app.error('failed:', err);
    expect(printed).toEqual([
      ['debug', '[cr-sync]', 'd'],
      ['log', '[cr-sync]', 'i'],
      ['warn', '[cr-sync]', 'w', { x: 1 }],
      ['error', '[app]', 'failed:', err],
    ]);
    expect(printed[3][3]).toBe(err);
  });
});
