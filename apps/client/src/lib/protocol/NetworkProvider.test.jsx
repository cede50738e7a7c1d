import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { NetworkProvider } from './NetworkProvider.jsx';
import { defaultNetwork, useNetwork } from './network-context.js';
import { createDeviceNet } from '../../testing/devices.js';
import { createFakeCore } from '../../testing/fake-core.js';

const A = 'a'.repeat(64);

let seen;
function Probe() {
  const network = useNetwork();
  seen = network;
  return <p>{network.identity ? `${network.identity.display_name} ${network.connected ? 'connected' : 'offline'}` : 'no identity'}</p>;
}

let net;
afterEach(async () => {
  cleanup();
  await net?.close();
  net = null;
});

describe('NetworkProvider', () => {
  it('starts the session\'s network on mount, publishes its record, and stops it on unmount', async () => {
    net = createDeviceNet();
    const d = net.device({ name: 'a', core: createFakeCore({ peerId: A, displayName: 'Alice' }) });
    const view = render(
      <NetworkProvider network={d.network}>
        <Probe />
      </NetworkProvider>,
    );
    expect(d.network.isRunning()).toBe(true);
    expect(await screen.findByText('Alice connected')).toBeTruthy();
    expect(seen).toBe(d.network.getContext());
    view.unmount();
    expect(d.network.isRunning()).toBe(false);
    expect(net.node.peers()).toEqual([]);
  });

  it('outside a provider every member has its default and every operation does nothing', async () => {
    render(<Probe />);
    expect(screen.getByText('no identity')).toBeTruthy();
    expect(seen).toBe(defaultNetwork);
    expect(seen).toMatchObject({ connected: false, reconnectAttempt: 0, hopping: false, identity: null, peerKeyVersion: 0, topology: null, connectedServerUrl: null, connectedSince: null });
    for (const name of ['peers', 'fileOffers', 'keyRotations']) expect(seen[name]).toEqual([]);
    for (const name of ['connectedPeerIds', 'typingPeerIds', 'reconnectingPeerIds']) expect(seen[name].size).toBe(0);
    for (const name of ['fileTransfers', 'keyWarnings', 'peerVersions']) expect(seen[name].size).toBe(0);
    expect(seen.getPeerPresence(A)).toBe('offline');
    expect(seen.getPeerX25519Key(A)).toBeUndefined();
    for (const name of ['sendFileOffer', 'dismissKeyWarning', 'grantShare', 'revokeShare', 'removeShareDir']) {
      await expect(seen[name](A, 'x')).resolves.toBeUndefined();
    }
  });
});
