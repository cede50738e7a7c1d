// "known-servers" from a peer, through the dispatcher of a started device.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeviceNet } from '../../testing/devices.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { handlePeerMessage } from '../protocol/peer-protocol.js';
import { makePeerMessageContext } from './contexts.js';
import { SUGGESTED_KEY } from './servers.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);

let net;
beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
  await net?.close();
  net = null;
  vi.useRealTimers();
});

describe('"known-servers"', () => {
  async function received(urls) {
    net = createDeviceNet();
    const d = await net.device({ name: 'a', core: createFakeCore({ peerId: A, displayName: 'a' }) }).start();
    const context = makePeerMessageContext({ session: d.session, connMgr: d.run().connMgr });
    await handlePeerMessage(context, B, JSON.stringify({ type: 'known-servers', urls, v: 3 }));
    return JSON.parse(d.storage.read(SUGGESTED_KEY) ?? '[]');
  }

  it('101 URLs are ignored whole', async () => {
    expect(await received(Array.from({ length: 101 }, (_, i) => `wss://n${i}.example`))).toEqual([]);
  });

  it('of 3 URLs the two node addresses are suggested, the other is not', async () => {
    expect(await received(['wss://one.example', 'https://web.example', 'wss://two.example'])).toEqual(['wss://one.example', 'wss://two.example']);
  });
});
