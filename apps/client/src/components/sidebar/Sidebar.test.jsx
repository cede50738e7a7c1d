import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { Sidebar } from './Sidebar.jsx';
import { BOB, CAROL, ME, fakeCall, fakeNetwork, fakePage, fakeSession, identity, renderScreen } from '../../testing/screens.jsx';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const DAVE = 'd4'.repeat(32);

function layoutActions() {
  return {
    onSelectPeer: vi.fn(),
    onShowGlobe: vi.fn(),
    onToggleSidebar: vi.fn(),
    onToggleAbout: vi.fn(),
    onToggleSettings: vi.fn(),
  };
}

function show({ session = fakeSession(), network = fakeNetwork(), call = fakeCall(), page, selectedPeerId = null } = {}) {
  const actions = layoutActions();
  const view = renderScreen(<Sidebar selectedPeerId={selectedPeerId} aboutOpen={false} settingsOpen={false} {...actions} />, { session, network, call, page });
  return { ...view, actions };
}

// Contacts and requests as the contact protocol leaves them in the store.
function seed(session, rows) {
  act(() => {
    for (const [peerId, name, status = 'accepted', direction = 'outgoing'] of rows) session.contacts.addContact(peerId, name, status, direction);
  });
}

const contactsSection = () => screen.queryByRole('region', { name: 'Contacts' });
const pendingSection = () => screen.queryByRole('region', { name: 'Pending requests' });
const rowNames = () => within(contactsSection()).getAllByRole('button').map((b) => b.textContent);

describe('AddContactForm', () => {
  function openForm(network = fakeNetwork()) {
    show({ network });
    fireEvent.click(screen.getByRole('button', { name: 'Add contact' }));
    const field = screen.getByLabelText('Peer ID');
    return { network, field };
  }

  it('sends the trimmed id in lower case and closes', () => {
    const { network, field } = openForm();
    expect(document.activeElement).toBe(field);
    expect(field.getAttribute('placeholder')).toBe('64-char hex peer ID');
    fireEvent.change(field, { target: { value: `  ${BOB.toUpperCase()} \n` } });
    expect(screen.getByText("The peer's hexadecimal public key")).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Send request' }));
    expect(network.sendContactRequest.mock.calls).toEqual([[BOB]]);
    expect(screen.queryByLabelText('Peer ID')).toBeNull();
  });

  it.each([
    ['63 digits', BOB.slice(1)],
    ['a non-hex character', `${BOB.slice(1)}x`],
  ])('%s: the invalid hint, and neither the button nor Enter sends', (_, text) => {
    const { network, field } = openForm();
    fireEvent.change(field, { target: { value: text } });
    expect(screen.getByText('Invalid peer ID (must be 64 hex characters)')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Send request' }).disabled).toBe(true);
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(network.sendContactRequest).not.toHaveBeenCalled();
  });

  it('Enter sends while valid; Back and a tab change close the panel', () => {
    const { network, field } = openForm();
    fireEvent.change(field, { target: { value: CAROL } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(network.sendContactRequest.mock.calls).toEqual([[CAROL]]);
    fireEvent.click(screen.getByRole('button', { name: 'Add contact' }));
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(screen.queryByLabelText('Peer ID')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Add contact' }));
    fireEvent.click(screen.getByRole('button', { name: 'Contacts' }));
    expect(screen.queryByLabelText('Peer ID')).toBeNull();
  });
});

describe('contact list', () => {
  it('orders by the newest conversation and puts a ringing caller on top', () => {
    const session = fakeSession();
    seed(session, [
      [BOB, 'bob'],
      [CAROL, 'carol'],
      [DAVE, 'dave'],
    ]);
    act(() => {
      session.messageStore.addMessage(session.createMessage(CAROL, 'carol', ME, 'older'));
      vi.advanceTimersByTime(1000);
      session.messageStore.addMessage(session.createMessage(ME, 'alice', BOB, 'newer'));
    });
    const { rerender } = show({ session });
    expect(rowNames()).toEqual(['bob (offline)', 'carol (offline)', 'dave (offline)']);
    rerender(fakeNetwork(), fakeCall({ activeCall: { peerId: DAVE, state: 'ringing', direction: 'incoming', mediaType: 'audio' } }));
    const first = within(contactsSection()).getAllByRole('button')[0];
    expect(first.textContent).toContain('dave');
    expect(within(first).getByRole('img', { name: 'Incoming call' })).toBeTruthy();
  });

  it('marks the own row, agents, presence and unread counts; a click clears the count and selects', () => {
    const session = fakeSession();
    seed(session, [
      [ME, 'alice'],
      [BOB, 'bob'],
      [CAROL, ''],
    ]);
    act(() => {
      session.presence.setPeerPresence(BOB, 'away', true);
      session.unreadCounts.incrementUnread(BOB);
      session.unreadCounts.incrementUnread(BOB);
    });
    const network = fakeNetwork({ getPeerPresence: vi.fn((peer) => (peer === BOB ? 'away' : 'offline')) });
    const { actions } = show({ session, network });
    const [own, bob, carol] = within(contactsSection()).getAllByRole('button');
    expect(own.textContent).toBe('alice (you)');
    expect(bob.textContent).toBe('bob (away)2');
    expect(within(bob).getByRole('img', { name: 'Bot' })).toBeTruthy();
    expect(bob.querySelector('.font-bold').textContent).toBe('bob');
    expect(carol.textContent).toBe(`Unknown (${CAROL.slice(-6)}) (offline)`);
    expect(screen.getByRole('button', { name: 'Contacts (1 new)' })).toBeTruthy();
    fireEvent.click(bob);
    expect(actions.onSelectPeer).toHaveBeenCalledWith(BOB);
    expect(session.unreadCounts.getUnreadCounts().has(BOB)).toBe(false);
    expect(screen.getByRole('button', { name: 'Contacts' })).toBeTruthy();
  });

  it("a contact the node says is online that no link reaches reads \"online, can't reach yet\", and so does a request sent to one", () => {
    const session = fakeSession();
    seed(session, [
      [ME, 'alice'],
      [BOB, 'bob'],
      [CAROL, 'carol', 'pending', 'outgoing'],
    ]);
    const network = fakeNetwork({ unreachablePeerIds: new Set([BOB, CAROL]), getPeerPresence: vi.fn(() => 'connecting') });
    show({ session, network });
    const bob = within(contactsSection()).getAllByRole('button')[1];
    expect(bob.textContent).toBe("bob(online, can't reach yet)");
    expect(within(bob).getByText("(online, can't reach yet)").getAttribute('title')).toBe(
      'bob is online, but no connection could be made yet. tarnwick keeps trying, and tries again at once when your network changes.',
    );
    expect(within(pendingSection()).getByText("pending (online, can't reach yet)")).toBeTruthy();
  });

  it('shows the own peer id to share while there is no contact but the own row', async () => {
    const page = fakePage();
    const session = fakeSession();
    seed(session, [[ME, 'alice']]);
    show({ page, session });
    expect(rowNames()).toEqual(['alice (you)']);
    expect(screen.getByText('Your Peer ID:')).toBeTruthy();
    expect(screen.getByText(`${ME.slice(0, 16)}...`)).toBeTruthy();
    expect(screen.getByText('Share this with friends to connect')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy full peer ID' })));
    expect(page.window.navigator.clipboard.writeText).toHaveBeenCalledWith(ME);
    expect(screen.getByText('Peer ID copied!')).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    expect(screen.queryByText('Peer ID copied!')).toBeNull();
    seed(session, [[BOB, 'bob']]);
    expect(screen.queryByText('Your Peer ID:')).toBeNull();
  });
});

describe('pending requests', () => {
  it('a sent request stays pending until the contact protocol accepts it, even while the peer is connected', () => {
    const session = fakeSession();
    seed(session, [[BOB, '', 'pending', 'outgoing']]);
    const network = fakeNetwork({ connectedPeerIds: new Set([BOB]), getPeerPresence: vi.fn(() => 'online') });
    show({ session, network });
    expect(contactsSection()).toBeNull();
    const pending = pendingSection();
    expect(within(pending).getByText('pending')).toBeTruthy();
    fireEvent.click(within(pending).getByRole('button', { name: 'Cancel request' }));
    expect(network.cancelContactRequest).toHaveBeenCalledWith(BOB);
    act(() => {
      session.contacts.setContactStatus(BOB, 'accepted');
    });
    expect(pendingSection()).toBeNull();
    expect(rowNames()).toEqual([`Unknown (${BOB.slice(-6)})`]);
  });

  it('answers incoming requests; the badge shows them, then the unread conversations', () => {
    const session = fakeSession();
    seed(session, [
      [BOB, 'bob', 'pending', 'incoming'],
      [CAROL, 'carol', 'pending', 'incoming'],
    ]);
    act(() => {
      for (const peer of [DAVE, BOB, CAROL]) session.unreadCounts.incrementUnread(peer);
    });
    const network = fakeNetwork();
    show({ session, network });
    const badge = screen.getByRole('button', { name: 'Contacts (2 new)' });
    expect(badge.querySelector('.bg-warning').textContent).toBe('2');
    const pending = pendingSection();
    fireEvent.click(within(pending).getAllByRole('button', { name: 'accept' })[0]);
    fireEvent.click(within(pending).getAllByRole('button', { name: 'decline' })[1]);
    expect(network.respondToContactRequest.mock.calls).toEqual([
      [BOB, true],
      [CAROL, false],
    ]);
    act(() => {
      session.contacts.setContactStatus(BOB, 'accepted');
      session.contacts.removeContact(CAROL);
    });
    expect(screen.getByRole('button', { name: 'Contacts (3 new)' }).querySelector('.bg-primary').textContent).toBe('3');
  });
});

describe('node line', () => {
  const topology = { servers: [{ url: 'wss://one.example', peerCount: 1 }, { url: 'ws://two.example:7000', peerCount: 2 }], peers: [] };

  it.each([
    ['connected', { connected: true, connectedServerUrl: 'ws://two.example:7000', topology }, 'two.example:70002 peers'],
    ['one peer', { connected: true, connectedServerUrl: 'wss://one.example', topology }, 'one.example1 peer'],
    ['a node not in the topology', { connected: true, connectedServerUrl: 'wss://three.example', topology }, 'three.example0 peers'],
    ['moving to another node', { connected: false, hopping: true }, 'connecting…'],
    ['offline', { connected: false }, 'offline'],
  ])('%s', (_, state, text) => {
    const { actions } = show({ network: fakeNetwork(state) });
    if (state.connected) {
      const line = screen.getByTitle('View network globe');
      expect(line.textContent).toBe(text);
      fireEvent.click(line);
      expect(actions.onShowGlobe).toHaveBeenCalled();
    } else {
      expect(screen.getByText(text)).toBeTruthy();
    }
  });
});

describe('identity strip and lock', () => {
  it('copies the full id, falling back to the copy command when the clipboard refuses', async () => {
    const page = fakePage();
    page.window.navigator.clipboard.writeText.mockRejectedValue(new Error('denied'));
    let copied = null;
    page.document.execCommand.mockImplementation(() => {
      copied = page.document.body.querySelector('textarea')?.value;
      return true;
    });
    show({ page });
    const strip = screen.getByTitle('Copy peer ID');
    expect(strip.textContent).toBe(`${identity.display_name} · ${identity.fingerprint}`);
    await act(async () => fireEvent.click(strip));
    expect(page.document.execCommand).toHaveBeenCalledWith('copy');
    expect(copied).toBe(ME);
    expect(page.document.body.querySelector('textarea')).toBeNull();
    expect(strip.getAttribute('title')).toBe('Copied!');
    expect(screen.getByRole('button', { name: 'Peer ID copied!' })).toBe(strip);
    expect(within(strip).getByRole('status').textContent).toBe(' Copied!');
    act(() => vi.advanceTimersByTime(2000));
    expect(strip.getAttribute('title')).toBe('Copy peer ID');
    expect(strip.textContent).toBe(`${identity.display_name} · ${identity.fingerprint}`);
  });

  it.each([
    ['locks', () => null, []],
    ['logs a failing lock and still leaves', (name) => {
      if (name === 'lock_identity') throw 'identity store busy';
    }, [['error', '[app]', 'lock failed', 'identity store busy']]],
  ])('%s, then replaces the entry with "/unlock"', async (_, answer, lines) => {
    const session = fakeSession({ answer });
    const view = show({ session });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Lock' })));
    expect(session.calls.map(([name]) => name)).toContain('lock_identity');
    expect(screen.getByText('unlock screen')).toBeTruthy();
    expect(view.location().pathname).toBe('/unlock');
    expect(session.log.lines.filter(([, label]) => label === '[app]')).toEqual(lines);
  });
});

describe('a call the sidebar covers', () => {
  const active = { peerId: BOB, state: 'active', direction: 'outgoing', mediaType: 'audio' };

  it('on a narrow window says that a call is on and leads back to it; wide, only while another conversation is open', () => {
    const session = fakeSession();
    seed(session, [[BOB, 'bob'], [CAROL, 'carol']]);
    const narrow = show({ session, call: fakeCall({ activeCall: active }), page: fakePage({ width: 400 }), selectedPeerId: BOB });
    const bar = screen.getByRole('status', { name: 'Call under way' });
    expect(bar.textContent).toContain('In a call with bob');
    fireEvent.click(within(bar).getByRole('button', { name: 'Back to the call' }));
    expect(narrow.actions.onSelectPeer).toHaveBeenCalledWith(BOB);
    cleanup();

    show({ session, call: fakeCall({ activeCall: { ...active, state: 'ringing' } }), page: fakePage({ width: 1024 }), selectedPeerId: CAROL });
    expect(screen.getByRole('status', { name: 'Call under way' }).textContent).toContain('Calling bob…');
    cleanup();
    show({ session, call: fakeCall({ activeCall: active }), page: fakePage({ width: 1024 }), selectedPeerId: BOB });
    expect(screen.queryByRole('status', { name: 'Call under way' })).toBeNull();
    cleanup();
    show({ session, call: fakeCall({ activeCall: { ...active, direction: 'incoming', state: 'ringing' } }), page: fakePage({ width: 400 }) });
    expect(screen.queryByRole('status', { name: 'Call under way' })).toBeNull();
  });

  it('Lock during a call asks first: cancel keeps both, the confirmation ends the call and locks', async () => {
    const session = fakeSession();
    seed(session, [[BOB, 'bob']]);
    const call = fakeCall({ activeCall: active });
    const view = show({ session, call });
    fireEvent.click(screen.getByRole('button', { name: 'Lock' }));
    const ask = screen.getByRole('alertdialog', { name: 'Lock during a call' });
    expect(ask.textContent).toContain('Locking ends your call with bob.');
    expect(session.calls.map(([name]) => name)).not.toContain('lock_identity');
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(call.endCall).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Lock' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'End the call and lock' })));
    expect(call.endCall).toHaveBeenCalledTimes(1);
    expect(session.calls.map(([name]) => name)).toContain('lock_identity');
    expect(view.location().pathname).toBe('/unlock');
  });
});

describe('bottom navigation', () => {
  it('switches tabs and marks the current one; About and Settings are the layout\'s switches', () => {
    const { actions } = show();
    const contacts = screen.getByRole('button', { name: 'Contacts' });
    expect(contacts.getAttribute('aria-current')).toBe('page');
    fireEvent.click(screen.getByRole('button', { name: 'Shared folders' }));
    expect(screen.getByRole('button', { name: 'Shared folders' }).getAttribute('aria-current')).toBe('page');
    expect(screen.queryByRole('button', { name: 'Add contact' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'About' }));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.click(screen.getByRole('button', { name: 'Collapse sidebar' }));
    expect(actions.onToggleAbout).toHaveBeenCalledTimes(1);
    expect(actions.onToggleSettings).toHaveBeenCalledTimes(1);
    expect(actions.onToggleSidebar).toHaveBeenCalledTimes(1);
  });
});
