import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { NetworkGlobe } from './NetworkGlobe.jsx';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const topology = {
  servers: [
    { url: 'wss://near.example', peerCount: 1, geo: { lat: 10, lng: 20 } },
    { url: 'ws://127.0.0.1:9000', peerCount: 3, geo: { lat: 0, lng: 170 } },
  ],
  peers: [],
};

describe('NetworkGlobe where WebGL 2 is refused', () => {
  it('shows a still picture with the nodes on its near side and the node list', () => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    const onSelectNode = vi.fn();
    render(<NetworkGlobe topology={topology} localPeerId={'a'.repeat(64)} onSelectNode={onSelectNode} />);
    const picture = screen.getByRole('img', { name: 'Network globe (still picture)' });
    expect(picture.querySelectorAll('circle.fill-warning')).toHaveLength(1);
    const nodes = within(screen.getByRole('list', { name: 'Discovery nodes' })).getAllByRole('button');
    expect(nodes.map((b) => b.textContent)).toEqual(['near.example1 peer', '127.0.0.1:90003 peers']);
    fireEvent.click(nodes[1]);
    expect(onSelectNode).toHaveBeenCalledWith('ws://127.0.0.1:9000');
  });
});
