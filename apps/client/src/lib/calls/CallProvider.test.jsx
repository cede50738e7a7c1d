// The provider as the network provider renders it: its bridge reaches the
// network, its state the screens, and unmounting lets go of the call.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { NetworkProvider } from '../protocol/NetworkProvider.jsx';
import { createDeviceNet } from '../../testing/devices.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { fakeAudioClass } from '../../testing/fakes.js';
import { FakeMediaStream, fakeMediaDevices } from '../../testing/fake-media.js';
import { dialIntervalMs } from '../protocol/network.js';
import { useCall } from './call-context.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);

let net;
beforeEach(() => {
  vi.useFakeTimers();
  net = createDeviceNet();
});
afterEach(async () => {
  cleanup();
  await net.close();
  vi.useRealTimers();
});

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

function mount(name, id, peer) {
  const core = createFakeCore({ peerId: id, displayName: name });
  core.contacts.set(peer, { peerId: peer, displayName: 'peer', addedAt: 1, status: 'accepted', direction: 'outgoing' });
  const mic = fakeMediaDevices();
  const d = net.device({ name, core, page: { mediaDevices: mic, MediaStream: FakeMediaStream, Audio: fakeAudioClass() } });
  const seen = { current: null };
  function Probe() {
    seen.current = useCall();
    return null;
  }
  const view = render(
    <NetworkProvider network={d.network}>
      <Probe />
    </NetworkProvider>,
  );
  return { d, mic, seen, view };
}

describe('CallProvider', () => {
  it('publishes the call to the screens and lets go of it when it unmounts', async () => {
    const a = mount('a', A, B);
    const b = mount('b', B, A);
    await tick(dialIntervalMs);
    expect(a.d.network.bridgeRef.current).not.toBeNull();
    await act(() => a.seen.current.startCall(B));
    await tick(10);
    expect(a.seen.current.activeCall).toMatchObject({ peerId: B, state: 'ringing', direction: 'outgoing' });
    expect(b.seen.current.activeCall).toMatchObject({ peerId: A, state: 'ringing', direction: 'incoming' });
    await act(() => b.seen.current.answerCall());
    await tick(10);
    expect(a.seen.current.activeCall.state).toBe('active');
    expect(b.seen.current.activeCall.remoteStream).toBe(a.mic.streams[0]);

    a.view.unmount();
    expect(a.d.network.bridgeRef.current).toBeNull();
    expect(a.mic.streams[0].getTracks()[0].stopped).toBe(true);
    expect(a.d.session.sounds.isRinging()).toBe(false);
  });
});
