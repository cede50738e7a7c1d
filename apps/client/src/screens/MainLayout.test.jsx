import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { MainLayout, conversationTitle, sidebarKey } from './MainLayout.jsx';
import { BOB, CAROL, fakeNetwork, fakePage, fakeSession, renderScreen } from '../testing/screens.jsx';
import { scriptedCommands, testDeps } from '../testing/fakes.js';
import { createSession } from '../lib/session.js';

// The globe and its kits need WebGL; the layout only places it.
vi.mock('../components/globe/NetworkGlobe.jsx', () => ({
  NetworkGlobe: ({ localPeerId, onSelectNode }) => (
    <button type="button" data-testid="globe" data-local={localPeerId} onClick={() => onSelectNode('ws://two.example')}>
      globe
    </button>
  ),
}));

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(cleanup);

const topology = {
  servers: [
    { url: 'ws://one.example', peerCount: 2 },
    { url: 'ws://two.example', peerCount: 0 },
  ],
  peers: [],
};

function show({ session = fakeSession(), network = fakeNetwork(), width = 1024 } = {}) {
  const page = fakePage({ width });
  return { ...renderScreen(<MainLayout />, { session, network, page }), session, page };
}

function seed(session, rows) {
  act(() => {
    for (const [peerId, name] of rows) session.contacts.addContact(peerId, name);
  });
}

const sidebar = () => screen.getByTestId('sidebar');
const sidebarOpen = () => sidebar().getAttribute('aria-hidden') !== 'true';
const layout = () => screen.getByTestId('main-layout').dataset.layout;
const main = () => screen.getByRole('main');
const row = (name) => within(screen.getByRole('region', { name: 'Contacts' })).getByRole('button', { name: new RegExp(name) });

describe('main view', () => {
  it('opens a conversation titled by the known name, else the contact name, else the end of the id', () => {
    expect(conversationTitle(BOB, { lookupPeerName: () => 'known', getContact: () => ({ displayName: 'contact' }) })).toBe('known');
    expect(conversationTitle(BOB, { lookupPeerName: () => null, getContact: () => ({ displayName: 'contact' }) })).toBe('contact');
    expect(conversationTitle(BOB, { lookupPeerName: () => null, getContact: () => ({ displayName: '' }) })).toBe(BOB.slice(-6));

    const { session } = show();
    seed(session, [[BOB, 'bob']]);
    fireEvent.click(row('bob'));
    expect(within(main()).getByRole('heading', { name: 'bob' })).toBeTruthy();
    fireEvent.click(within(main()).getByRole('button', { name: 'Close conversation' }));
    expect(within(main()).queryByRole('heading', { name: 'bob' })).toBeNull();
  });

  it('Enter on a contact puts the focus in its composer, also on the contact whose conversation is open', () => {
    const { session } = show();
    seed(session, [[BOB, 'bob'], [CAROL, 'carol']]);
    const field = (name) => within(main()).getByRole('textbox', { name: `Message ${name}` });
    for (const name of ['bob', 'carol', 'carol', 'bob']) {
      row(name).focus();
      fireEvent.keyDown(row(name), { key: 'Enter' });
      fireEvent.click(row(name));
      expect([name, document.activeElement]).toEqual([name, field(name)]);
    }
  });

  it('chooses settings, then about, then the conversation, then the node; each choice clears the others', () => {
    const { session } = show({ network: fakeNetwork({ topology }) });
    seed(session, [[BOB, 'bob']]);
    fireEvent.click(screen.getByTestId('globe'));
    expect(within(main()).getByRole('heading', { name: 'Node Info' })).toBeTruthy();
    fireEvent.click(row('bob'));
    expect(within(main()).getByRole('heading', { name: 'bob' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'About' }));
    expect(within(main()).getByRole('heading', { name: 'about' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'About' }).getAttribute('aria-current')).toBe('page');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(within(main()).getByRole('heading', { name: 'settings' })).toBeTruthy();
  });

  it.each([
    ['the Settings switch', () => fireEvent.click(screen.getByRole('button', { name: 'Settings' }))],
    ['"Close settings"', () => fireEvent.click(within(main()).getByRole('button', { name: 'Close settings' }))],
  ])('closing settings with %s returns to the conversation open beneath; about likewise', (_, close) => {
    const { session } = show({ network: fakeNetwork({ topology }) });
    seed(session, [[BOB, 'bob']]);
    fireEvent.click(row('bob'));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(within(main()).getByRole('heading', { name: 'settings' })).toBeTruthy();
    expect(row('bob').getAttribute('aria-current')).toBeNull();
    close();
    expect(within(main()).getByRole('heading', { name: 'bob' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'About' }));
    fireEvent.click(within(main()).getByRole('button', { name: 'Close about' }));
    expect(within(main()).getByRole('heading', { name: 'bob' })).toBeTruthy();
    // With nothing beneath, closing returns home.
    fireEvent.click(within(main()).getByRole('button', { name: 'Close conversation' }));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    close();
    expect(screen.getByTestId('globe')).toBeTruthy();
  });

  it('returns home when the peer of the open conversation deletes the contact', () => {
    const { session } = show();
    seed(session, [
      [BOB, 'bob'],
      [CAROL, 'carol'],
    ]);
    fireEvent.click(row('bob'));
    act(() => session.contacts.notifyContactDeleted(CAROL));
    expect(within(main()).getByRole('heading', { name: 'bob' })).toBeTruthy();
    act(() => session.contacts.notifyContactDeleted(BOB));
    expect(within(main()).queryByRole('heading', { name: 'bob' })).toBeNull();
  });

  it('contains a failing view and clears the card when another view is chosen', () => {
    const network = fakeNetwork({
      getPeerX25519Key: (peer) => {
        if (peer === BOB) throw new Error('broken key map');
        return undefined;
      },
    });
    const { session } = show({ network });
    seed(session, [
      [BOB, 'bob'],
      [CAROL, 'carol'],
    ]);
    fireEvent.click(row('bob'));
    expect(within(main()).getByText('Something went wrong')).toBeTruthy();
    expect(row('carol')).toBeTruthy();
    expect(session.log.lines.some(([level, label, text]) => level === 'error' && label === '[app]' && text === 'uncaught error [main view]:')).toBe(true);
    fireEvent.click(row('carol'));
    expect(within(main()).queryByText('Something went wrong')).toBeNull();
    expect(within(main()).getByRole('heading', { name: 'carol' })).toBeTruthy();
  });
});

describe('on a real session', () => {
  it('reads every store the screens use from the session itself', async () => {
    const { commands } = scriptedCommands();
    const session = createSession(testDeps({ commands }));
    try {
      show({ session });
      seed(session, [[BOB, 'bob']]);
      act(() => session.unreadCounts.incrementUnread(BOB));
      expect(screen.getByRole('button', { name: 'Contacts (1 new)' })).toBeTruthy();
      fireEvent.click(row('bob'));
      expect(within(main()).getByRole('heading', { name: 'bob' })).toBeTruthy();
      expect(within(main()).getByText('No messages yet. Say something.')).toBeTruthy();
      expect(within(main()).queryByRole('button', { name: /shared folders/ })).toBeNull();
      fireEvent.click(within(main()).getByRole('button', { name: 'View peer info for bob' }));
      expect(screen.getByRole('dialog', { name: 'Peer info' })).toBeTruthy();
      expect(screen.getByText('Added')).toBeTruthy();
      expect(screen.getByRole('button', { name: /Block/ })).toBeTruthy();
    } finally {
      session.close();
    }
  });
});

describe('home view', () => {
  it.each([
    [topology, '2 nodes online'],
    [{ servers: [{ url: 'ws://one.example', peerCount: 2 }], peers: [] }, '1 node online'],
    [{ servers: [], peers: [] }, '0 nodes online'],
  ])('counts the nodes of the topology', (top, pill) => {
    show({ network: fakeNetwork({ topology: top }) });
    expect(screen.getByText(pill)).toBeTruthy();
    expect(screen.getByTestId('globe').dataset.local).toBe(fakeNetwork().identity.public_key);
  });

  it('shows neither globe nor pill without a topology', () => {
    show();
    expect(screen.queryByTestId('globe')).toBeNull();
    expect(screen.queryByText(/online$/)).toBeNull();
  });
});

describe('sidebar placement', () => {
  it('on a narrow window is a layer that a chosen contact closes and closing the view opens', () => {
    const { session } = show({ width: 639 });
    seed(session, [[BOB, 'bob']]);
    expect(layout()).toBe('layer');
    expect(sidebarOpen()).toBe(true);
    fireEvent.click(row('bob'));
    expect(sidebarOpen()).toBe(false);
    fireEvent.click(within(main()).getByRole('button', { name: 'Close conversation' }));
    expect(sidebarOpen()).toBe(true);
    expect(session.storage.read(sidebarKey)).toBeNull(); // navigation is not stored
  });

  it('on a narrow window settings closed over a conversation give the whole width back to it', () => {
    const { session } = show({ width: 639 });
    seed(session, [[BOB, 'bob']]);
    fireEvent.click(row('bob'));
    fireEvent.click(within(main()).getByRole('button', { name: 'Open sidebar' }));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(sidebarOpen()).toBe(false);
    fireEvent.click(within(main()).getByRole('button', { name: 'Close settings' }));
    expect(within(main()).getByRole('heading', { name: 'bob' })).toBeTruthy();
    expect(sidebarOpen()).toBe(false);
  });

  it.each([
    ['open', null, true],
    ['collapsed by its button', 'false', false],
  ])('narrowed (a contact chosen there) and widened again: the sidebar is as the user left it (%s)', (_, stored, open) => {
    const session = fakeSession();
    if (stored) session.storage.write(sidebarKey, stored);
    const { page } = show({ session, width: 900 });
    seed(session, [[BOB, 'bob']]);
    act(() => page.resize(600));
    if (open) {
      fireEvent.click(row('bob'));
      expect(sidebarOpen()).toBe(false);
    }
    act(() => page.resize(900));
    expect(layout()).toBe('column');
    expect(sidebarOpen()).toBe(open);
  });

  it('on a wide window stays a column while a contact is chosen', () => {
    const { session, page } = show({ width: 640 });
    seed(session, [[BOB, 'bob']]);
    expect(layout()).toBe('column');
    fireEvent.click(row('bob'));
    expect(sidebarOpen()).toBe(true);
    act(() => page.resize(639));
    expect(layout()).toBe('layer');
  });

  it('keeps the choice of its buttons in "tarnwick:sidebar"', () => {
    const session = fakeSession();
    show({ session });
    fireEvent.click(screen.getByRole('button', { name: 'Collapse sidebar' }));
    expect(sidebarOpen()).toBe(false);
    expect(session.storage.read(sidebarKey)).toBe('false');
    fireEvent.click(screen.getByRole('button', { name: 'Open sidebar' }));
    expect(sidebarOpen()).toBe(true);
    expect(session.storage.read(sidebarKey)).toBe('true');
    cleanup();
    session.storage.write(sidebarKey, 'false');
    show({ session });
    expect(sidebarOpen()).toBe(false);
  });
});
