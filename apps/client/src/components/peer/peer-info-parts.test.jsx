import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { presenceLook, shownPresence } from './peer-presence.js';
import { useDialogFocus } from './use-dialog-focus.js';
import { PeerContactActions } from './PeerContactActions.jsx';
import { PeerBlockActions } from './PeerBlockActions.jsx';

afterEach(cleanup);

describe('presence', () => {
  it.each([
    ['away', true, 'away'],
    [undefined, true, 'online'],
    [undefined, false, 'offline'],
    ['', false, 'offline'],
  ])('%s, connected %s -> %s', (presence, connected, want) => {
    expect(shownPresence(presence, connected)).toBe(want);
  });

  it.each([
    ['online', 'success', false],
    ['away', 'warning', false],
    ['connecting', 'warning', true],
    ['offline', 'neutral', false],
  ])('%s looks %s', (presence, tone, pulse) => {
    expect(presenceLook(presence)).toMatchObject({ tone, pulse });
  });
});

function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>View peer info</button>
      {open && <Dialog onClose={() => setOpen(false)} />}
    </>
  );
}
function Dialog({ onClose }) {
  const ref = useDialogFocus(onClose);
  return (
    <div ref={ref} role="dialog" aria-label="Peer info" tabIndex={-1}>
      <input aria-label="inside" />
    </div>
  );
}

describe('useDialogFocus', () => {
  it('focuses the dialog, closes on Escape and gives focus back to the opener', () => {
    render(<Opener />);
    const opener = screen.getByText('View peer info');
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog');
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(screen.getByLabelText('inside'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe('PeerContactActions', () => {
  const handlers = () => ({ onAdd: vi.fn(), onAccept: vi.fn(), onDecline: vi.fn(), onDelete: vi.fn() });

  it.each([
    [null, 'Add contact', 'onAdd'],
    [{ status: 'pending', direction: 'incoming' }, 'Accept', 'onAccept'],
    [{ status: 'pending', direction: 'incoming' }, 'Decline', 'onDecline'],
  ])('state %j: %s', (state, label, handler) => {
    const h = handlers();
    render(<PeerContactActions state={state} {...h} />);
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(h[handler]).toHaveBeenCalledTimes(1);
  });

  it('shows a sent request and nothing for an unknown state', () => {
    const { container, rerender } = render(<PeerContactActions state={{ status: 'pending', direction: 'outgoing' }} {...handlers()} />);
    expect(screen.getByText('Request sent')).toBeTruthy();
    rerender(<PeerContactActions state={{ status: 'blocked', direction: 'outgoing' }} {...handlers()} />);
    expect(container.innerHTML).toBe('');
  });

  it('asks before deleting an accepted contact for both', () => {
    const h = handlers();
    render(<PeerContactActions state={{ status: 'accepted', direction: 'outgoing' }} name="bob" {...h} />);
    expect(screen.getByText('Added')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    fireEvent.click(screen.getByRole('button', { name: 'Keep' }));
    expect(h.onDelete).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(screen.getByRole('group', { name: "Delete bob and this chat on both sides?" })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete for both' }));
    expect(h.onDelete).toHaveBeenCalledTimes(1);
  });
});

describe('PeerBlockActions', () => {
  const handlers = () => ({ onBlock: vi.fn(), onUnblock: vi.fn(), onReportAndBlock: vi.fn() });

  it('blocks at once, or unblocks a blocked peer', () => {
    const h = handlers();
    const { rerender } = render(<PeerBlockActions blocked={false} {...h} />);
    fireEvent.click(screen.getByRole('button', { name: 'Block' }));
    expect(h.onBlock).toHaveBeenCalledTimes(1);
    rerender(<PeerBlockActions blocked {...h} />);
    expect(screen.getByText('Blocked')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Unblock' }));
    expect(h.onUnblock).toHaveBeenCalledTimes(1);
  });

  it('reports with the reason as typed, at most 500 characters; cancel clears it', () => {
    const h = handlers();
    render(<PeerBlockActions blocked={false} {...h} />);
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    const field = screen.getByLabelText('Reason (optional)');
    expect(field.getAttribute('placeholder')).toBe('What are you reporting?');
    fireEvent.change(field, { target: { value: 'spam' } });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    expect(screen.getByLabelText('Reason (optional)').value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Report & block' }));
    expect(h.onReportAndBlock).toHaveBeenLastCalledWith('');
    fireEvent.change(screen.getByLabelText('Reason (optional)'), { target: { value: 'x'.repeat(600) } });
    fireEvent.click(screen.getByRole('button', { name: 'Report & block' }));
    expect(h.onReportAndBlock).toHaveBeenLastCalledWith('x'.repeat(500));
  });
});
