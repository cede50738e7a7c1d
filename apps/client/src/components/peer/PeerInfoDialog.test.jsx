import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { PeerInfoDialog } from './PeerInfoDialog.jsx';
import { ChatView } from '../conversation/ChatView.jsx';
import { BOB, ME, fakeNetwork, fakePage, fakeSession, renderScreen } from '../../testing/screens.jsx';

afterEach(cleanup);

function Opener(props) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        View peer info for bob
      </button>
      {open && <PeerInfoDialog peerId={BOB} peerName="bob" localKey={ME} onClose={() => setOpen(false)} {...props} />}
    </>
  );
}

function show({ session = fakeSession(), network = fakeNetwork(), page, ...props } = {}) {
  const view = renderScreen(<Opener {...props} />, { session, network, page });
  const opener = screen.getByRole('button', { name: 'View peer info for bob' });
  opener.focus();
  fireEvent.click(opener);
  return { ...view, session, network, opener };
}

const dialog = () => screen.queryByRole('dialog', { name: 'Peer info' });

describe('PeerInfoDialog', () => {
  it('takes the focus, and Escape closes it and gives the focus back to the opener', () => {
    const { opener } = show();
    expect(document.activeElement).toBe(dialog());
    expect(screen.getByRole('heading', { name: 'Peer Info' })).toBeTruthy();
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it.each([
    ['given', 'away', false, 'away'],
    ['connected', undefined, true, 'online'],
    ['neither', undefined, false, 'offline'],
  ])('presence %s reads %s', (_, presence, connected, word) => {
    show({ presence, connected });
    expect(screen.getByText(word)).toBeTruthy();
  });

  it('shows the key with its first and last sightings, once the known-key record is read', async () => {
    const page = fakePage();
    const session = fakeSession({ answer: (name) => (name === 'db_get_known_key' ? { peerId: BOB, firstSeen: 1700000000, lastSeen: 1700086400 } : null) });
    show({ session, page });
    expect(screen.getByText(BOB)).toBeTruthy();
    await waitFor(() => expect(screen.getByText('First seen')).toBeTruthy());
    expect(screen.getByText(new Date(1700000000 * 1000).toLocaleString())).toBeTruthy();
    expect(screen.getByText(new Date(1700086400 * 1000).toLocaleString())).toBeTruthy();
    expect(session.calls.filter(([name]) => name === 'db_get_known_key')).toEqual([['db_get_known_key', { peerId: BOB }]]);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy public key' })));
    expect(page.window.navigator.clipboard.writeText).toHaveBeenCalledWith(BOB);
  });

  it('a peer without a known-key record has no sightings', async () => {
    const { session } = show();
    await waitFor(() => expect(session.calls.some(([name]) => name === 'db_get_known_key')).toBe(true));
    expect(screen.queryByText('First seen')).toBeNull();
  });

  it.each([
    ['no contact', null, 'Add contact', (n) => expect(n.sendContactRequest).toHaveBeenCalledWith(BOB)],
    ['an incoming request', ['pending', 'incoming'], 'Accept', (n) => expect(n.respondToContactRequest).toHaveBeenCalledWith(BOB, true)],
    ['an incoming request', ['pending', 'incoming'], 'Decline', (n) => expect(n.respondToContactRequest).toHaveBeenCalledWith(BOB, false)],
  ])('contact section for %s: %s', (_, state, label, check) => {
    const session = fakeSession();
    act(() => {
      if (state) session.contacts.addContact(BOB, 'bob', ...state);
    });
    const { network } = show({ session });
    fireEvent.click(screen.getByRole('button', { name: label }));
    check(network);
  });

  it('deletes an accepted contact for both after asking, and closes', () => {
    const session = fakeSession();
    act(() => {
      session.contacts.addContact(BOB, 'bob');
    });
    const { network } = show({ session });
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(screen.getByText("Delete bob and this chat on both sides?")).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete for both' }));
    expect(network.deleteContact).toHaveBeenCalledWith(BOB);
    expect(dialog()).toBeNull();
  });

  it('"Verify Safety Number" shows the number in its place; closing it returns to the peer info', async () => {
    show();
    fireEvent.click(screen.getByRole('button', { name: 'Verify Safety Number' }));
    expect(dialog()).toBeNull();
    const number = screen.getByRole('dialog', { name: 'Safety Number' });
    await waitFor(() => expect(number.querySelector('[data-testid="safety-number"]').children).toHaveLength(4));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(dialog()).toBeTruthy();
  });

  it.each([
    ['an empty reason', '', 'reported'],
    ['a reason', 'sent spam', 'sent spam'],
  ])('report & block with %s stores "%s" and closes', async (_, reason, stored) => {
    const { session } = show();
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    fireEvent.change(screen.getByLabelText('Reason (optional)'), { target: { value: reason } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Report & block' })));
    expect(session.calls.filter(([name]) => name === 'db_block_peer')).toEqual([['db_block_peer', { peerId: BOB, reason: stored }]]);
    expect(session.blocklist.isBlocked(BOB)).toBe(true);
    expect(dialog()).toBeNull();
  });

  it('blocks with an empty reason and closes; a blocked peer can be unblocked', async () => {
    const { session, opener } = show();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Block' })));
    expect(session.calls.filter(([name]) => name === 'db_block_peer')).toEqual([['db_block_peer', { peerId: BOB, reason: '' }]]);
    expect(dialog()).toBeNull();
    fireEvent.click(opener);
    expect(screen.getByText('Blocked')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Unblock' })));
    expect(session.blocklist.isBlocked(BOB)).toBe(false);
    expect(screen.getByRole('button', { name: 'Block' })).toBeTruthy();
  });
});

describe('from the conversation header', () => {
  it('Escape returns the focus to the header button that opened it', () => {
    renderScreen(<ChatView peerId={BOB} peerName="bob" sidebarOpen />, { network: fakeNetwork() });
    const opener = screen.getByRole('button', { name: 'View peer info for bob' });
    opener.focus();
    fireEvent.click(opener);
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
