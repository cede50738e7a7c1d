import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { broadcastKeyRotation, rotationDrainMaxMs } from './keys.js';
import { createClock, createTimerScope } from '../platform/clock.js';

// Links whose channels still hold `buffered` bytes; `sent` records each text.
function links(buffered) {
  const sent = [];
  const channels = new Map(Object.entries(buffered).map(([key, bufferedAmount]) => [key, { bufferedAmount }]));
  return {
    sent,
    channels,
    connMgr: {
      getConnectedPeerIds: () => new Set(channels.keys()),
      sendTo: (key, text) => sent.push([key, JSON.parse(text)]),
      get: (key) => ({ dataChannel: channels.get(key) }),
    },
  };
}
const wire = (m) => JSON.stringify({ ...m, v: 3 });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('broadcastKeyRotation', () => {
  it('sends "key-rotated" on every link and resolves once all of them have drained', async () => {
    const l = links({ a: 0, b: 900 });
    let done = false;
    broadcastKeyRotation({ connMgr: l.connMgr, wire, clock: createClock() }, 'old', 'new', 'sig').then(() => (done = true));
    expect(l.sent).toEqual([
      ['a', { type: 'key-rotated', oldPublicKey: 'old', newPublicKey: 'new', signature: 'sig', v: 3 }],
      ['b', { type: 'key-rotated', oldPublicKey: 'old', newPublicKey: 'new', signature: 'sig', v: 3 }],
    ]);
    await vi.advanceTimersByTimeAsync(500);
    expect(done).toBe(false);
    l.channels.get('b').bufferedAmount = 0;
    await vi.advanceTimersByTimeAsync(50);
    expect(done).toBe(true);
  });

  it('gives up waiting after 2 s, and at once when the session is closed', async () => {
    const l = links({ a: 900 });
    let done = false;
    broadcastKeyRotation({ connMgr: l.connMgr, wire, clock: createClock() }, 'o', 'n', 's').then(() => (done = true));
    await vi.advanceTimersByTimeAsync(rotationDrainMaxMs - 100);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(done).toBe(true);

    const closed = createTimerScope(createClock());
    closed.dispose();
    await broadcastKeyRotation({ connMgr: l.connMgr, wire, clock: closed }, 'o', 'n', 's');
  });
});
