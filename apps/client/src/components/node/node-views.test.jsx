import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { NodeStatusBar } from './NodeStatusBar.jsx';
import { NodeInfoView, nodePositionText } from './NodeInfoView.jsx';
import { AboutView } from './AboutView.jsx';
import { fakeNetwork, renderScreen } from '../../testing/screens.jsx';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2025-03-01T12:00:00Z'));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const server = (fields) => ({ url: 'wss://node.example/', peerCount: 3, ...fields });

describe('NodeStatusBar', () => {
  it('names the node and reads uptime, "3 peers", version and location, the uptime moving every second', () => {
    const network = fakeNetwork({
      connected: true,
      connectedServerUrl: 'wss://node.example/',
      connectedSince: Date.now() - 59000,
      topology: { servers: [server({ version: '2.1.0', geo: { lat: 51.51, lng: -0.13, city: '', region: '', country: 'GB' } })], peers: [] },
    });
    renderScreen(<NodeStatusBar />, { network });
    const bar = screen.getByTestId('node-status-bar');
    expect(screen.getByTitle('node.example').textContent).toBe('node.example');
    for (const text of ['up 59s', '3 peers', 'v2.1.0', 'UK (51.5, -0.1)']) expect(bar.textContent).toContain(text);
    act(() => vi.advanceTimersByTime(2000));
    expect(bar.textContent).toContain('up 1m 01s');
  });

  it.each([
    ['one peer, nothing else known', { servers: [server({ peerCount: 1 })], peers: [] }, null, '1 peer', ['up ', 'v', '(']],
    ['a node missing from the topology', { servers: [], peers: [] }, Date.parse('2025-03-01T12:00:00Z'), 'up 0s', ['peer']],
  ])('%s', (_, topology, connectedSince, shown, absent) => {
    renderScreen(<NodeStatusBar />, { network: fakeNetwork({ connected: true, connectedServerUrl: 'wss://node.example/', connectedSince, topology }) });
    const second = screen.getByTestId('node-status-bar').lastChild.textContent;
    expect(second).toContain(shown);
    for (const text of absent) expect(second).not.toContain(text);
  });

  it('shows nothing while not connected', () => {
    renderScreen(<NodeStatusBar />, { network: fakeNetwork({ connected: false, connectedServerUrl: 'wss://node.example/' }) });
    expect(screen.queryByTestId('node-status-bar')).toBeNull();
  });
});

describe('NodeInfoView', () => {
  const topology = {
    servers: [server({ url: 'ws://a.example', peerCount: 1 }), server({ url: 'ws://b.example', peerCount: 4, version: '1.4.0', geo: { lat: 48.8566, lng: 2.3522 } })],
    peers: [],
  };

  it('a node without a position, one peer, the connected one', () => {
    const onClose = vi.fn();
    renderScreen(<NodeInfoView url="ws://a.example" sidebarOpen onClose={onClose} />, { network: fakeNetwork({ topology, connectedServerUrl: 'ws://a.example' }) });
    expect(screen.getByText('Location unknown')).toBeTruthy();
    expect(screen.getByText('1 peers')).toBeTruthy();
    expect(screen.getByText('Connected')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Open sidebar' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalled();
  });

  it('another node: its version, position, and "Connect" moves there', () => {
    const network = fakeNetwork({ topology, connectedServerUrl: 'ws://a.example' });
    const onToggleSidebar = vi.fn();
    renderScreen(<NodeInfoView url="ws://b.example" sidebarOpen={false} onToggleSidebar={onToggleSidebar} onClose={() => {}} />, { network });
    expect(screen.getByText('v1.4.0')).toBeTruthy();
    expect(screen.getByText('48.86, 2.35')).toBeTruthy();
    expect(screen.getByText('4 peers')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    expect(network.switchNode).toHaveBeenCalledWith('ws://b.example');
    fireEvent.click(screen.getByRole('button', { name: 'Open sidebar' }));
    expect(onToggleSidebar).toHaveBeenCalled();
  });

  it('a node that left the topology reads 0 peers', () => {
    renderScreen(<NodeInfoView url="ws://gone.example" sidebarOpen onClose={() => {}} />, { network: fakeNetwork({ topology }) });
    expect(screen.getByText('0 peers')).toBeTruthy();
    expect(nodePositionText({ lat: 0, lng: 0 })).toBe('0.00, 0.00');
  });
});

describe('AboutView', () => {
  it('explains the system and closes', () => {
    const onClose = vi.fn();
    renderScreen(<AboutView onClose={onClose} sidebarOpen />);
    expect(screen.getByRole('heading', { name: 'about' })).toBeTruthy();
    expect(screen.getByText(/^Truly private messaging: end-to-end encrypted and fully peer-to-peer\./)).toBeTruthy();
    const diagram = screen.getByRole('img', { name: /^Discovery nodes in a full mesh gossip/ });
    expect(diagram.getAttribute('viewBox')).toBe('0 0 460 234');
    expect(diagram.querySelectorAll('.qz-signaling')).toHaveLength(9);
    expect([...diagram.querySelectorAll('text')].map((t) => t.textContent)).toEqual(['wss://node-b', 'wss://node-c', 'you', 'peer', 'peer', 'peer', 'peer', 'peer']);
    for (const title of ['Nodes ↔ nodes', 'Node ↔ you', 'You ↔ your peer']) expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Close about' }));
    expect(onClose).toHaveBeenCalled();
  });
});
