import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { TooltipProvider } from '../ui/tooltip.jsx';
import { MessageRow, sameRowProps } from './MessageRow.jsx';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const PEER = 'ab'.repeat(32);
const ME = 'cd'.repeat(32);
const msg = (over = {}) => ({
  id: '01J0000000000000000000000A',
  senderPeerId: PEER,
  senderName: 'bob',
  recipientPeerId: ME,
  body: 'hello',
  timestamp: Date.UTC(2025, 0, 2, 9, 5),
  encrypted: false,
  messageType: 'text',
  ...over,
});

function hover(el) {
  fireEvent.pointerEnter(el, { pointerType: 'mouse' });
  fireEvent.mouseEnter(el);
  fireEvent.mouseMove(el);
}

function callbacks() {
  const names = ['onStartEdit', 'onCancelEdit', 'onChangeEdit', 'onSaveEdit', 'onReply', 'onToggleDeleteMenu', 'onDeleteForMe', 'onDeleteForEveryone', 'onRetry', 'onToggleEmoji', 'onReact'];
  return Object.fromEntries(names.map((n) => [n, vi.fn()]));
}

function row(props = {}) {
  const cb = callbacks();
  const all = { msg: msg(), isOwn: false, senderDisplayName: 'bob', localPeerId: ME, ...cb, ...props };
  const view = render(
    <TooltipProvider>
      <MessageRow {...all} />
    </TooltipProvider>,
  );
  return { cb, view, el: view.container.querySelector(`#msg-${all.msg.id}`) };
}

describe('MessageRow', () => {
  it('quotes the first 80 characters of the answered message', () => {
    row({ quoted: msg({ id: 'q', body: 'x'.repeat(100) }), quotedLabel: 'alice' });
    expect(screen.getByText(`alice: ${'x'.repeat(80)}...`)).toBeTruthy();
  });

  it("marks a contact's copy of the user's message by the contact's name, and nothing else", () => {
    row({ msg: msg({ senderPeerId: ME, recipientPeerId: PEER, restoredFrom: PEER }), isOwn: true, restoredFromName: 'bob' });
    expect(screen.getByText('restored from bob')).toBeTruthy();
    cleanup();
    row({ isOwn: true });
    expect(screen.queryByText(/restored from/)).toBeNull();
  });

  it('names its element by the message id and dims a queued message', () => {
    const { el } = row({ status: 'queued' });
    expect(el).toBeTruthy();
    expect(el.className).toContain('opacity-50');
    expect(screen.getByRole('img', { name: 'Queued — peer is offline' })).toBeTruthy();
  });

  it.each([
    [true, 'text', true],
    [true, 'file-offer', false],
    [false, 'text', false],
  ])('own %s, type %s: edit offered %s', (isOwn, messageType, offered) => {
    row({ isOwn, msg: msg({ messageType }) });
    expect(!!screen.queryByRole('button', { name: 'Edit message' })).toBe(offered);
  });

  it('hands the record or its id to the header actions', () => {
    const record = msg();
    const { cb } = row({ isOwn: true, msg: record });
    fireEvent.click(screen.getByRole('button', { name: 'Reply to message' }));
    fireEvent.click(screen.getByRole('button', { name: 'Edit message' }));
    fireEvent.click(screen.getByRole('button', { name: 'React to message' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete message' }));
    expect(cb.onReply).toHaveBeenCalledWith(record);
    expect(cb.onStartEdit).toHaveBeenCalledWith(record);
    expect(cb.onToggleEmoji).toHaveBeenCalledWith(record.id);
    expect(cb.onToggleDeleteMenu).toHaveBeenCalledWith(record.id);
  });

  it.each([
    ['  new text  ', [['01J0000000000000000000000A', 'new text']]],
    ['   ', []],
  ])('saving the edit %j', (input, saved) => {
    const { cb } = row({ isOwn: true, editingId: msg().id, editInput: input });
    const field = screen.getByRole('textbox', { name: 'Edit message' });
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: 'typed' } });
    expect(cb.onChangeEdit).toHaveBeenCalledWith('typed');
    fireEvent.click(screen.getByRole('button', { name: 'save' }));
    expect(cb.onSaveEdit.mock.calls).toEqual(saved);
    expect(cb.onCancelEdit).toHaveBeenCalledTimes(1);
  });

  it('marks an edited message, with the time when known', async () => {
    row({ msg: msg({ edited: true, editedAt: 0 }) });
    const marker = screen.getByText('(edited)');
    hover(marker);
    expect(await screen.findByText('Edited', {}, { timeout: 2000 })).toBeTruthy();
    cleanup();
    const editedAt = Date.UTC(2025, 0, 3, 10, 0);
    row({ msg: msg({ edited: true, editedAt }) });
    hover(screen.getByText('(edited)'));
    expect(await screen.findByText(`Edited ${new Date(editedAt).toLocaleString()}`, {}, { timeout: 2000 })).toBeTruthy();
  });

  it('offers the six reactions and the delete menu', () => {
    const { cb } = row({ isOwn: true, emojiPickerFor: msg().id, deleteMenuFor: msg().id });
    const picks = screen.getAllByRole('button', { name: /^React with / }).map((b) => b.getAttribute('aria-label'));
    expect(picks).toEqual(['React with 👍', 'React with ❤️', 'React with 😂', 'React with 😮', 'React with 😢', 'React with 🎉']);
    fireEvent.click(screen.getByRole('button', { name: 'React with ❤️' }));
    expect(cb.onReact).toHaveBeenCalledWith(msg().id, '❤️');
    fireEvent.click(screen.getByRole('button', { name: 'Delete for everyone' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete for me' }));
    expect(cb.onDeleteForEveryone).toHaveBeenCalledWith(msg().id);
    expect(cb.onDeleteForMe).toHaveBeenCalledWith(msg().id);
  });

  it('offers only "Delete for me" on a peer message', () => {
    row({ deleteMenuFor: msg().id });
    expect(screen.getByRole('button', { name: 'Delete for me' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Delete for everyone' })).toBeNull();
  });

  it('shows reactions in the order added, marking the own one', () => {
    const { cb } = row({ msgReactions: { '🎉': [PEER], '👍': [PEER, ME] } });
    const pills = screen.getAllByRole('button', { name: / reaction \(/ });
    expect(pills.map((p) => p.getAttribute('aria-label'))).toEqual(['🎉 reaction (1)', '👍 reaction (2)']);
    expect(pills.map((p) => p.getAttribute('aria-pressed'))).toEqual(['false', 'true']);
    fireEvent.click(pills[1]);
    expect(cb.onReact).toHaveBeenCalledWith(msg().id, '👍');
  });

  it('offers a retry for a failed message only when it can retry', () => {
    const { cb, view } = row({ isOwn: true, status: 'failed' });
    fireEvent.click(screen.getByRole('button', { name: 'Retry sending message' }));
    expect(cb.onRetry).toHaveBeenCalledWith(msg().id);
    view.unmount();
    row({ isOwn: true, status: 'failed', onRetry: undefined });
    expect(screen.getByRole('img', { name: 'Failed to send' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Retry sending message' })).toBeNull();
  });
});

describe('sameRowProps', () => {
  const base = { msg: msg(), isOwn: false, editingId: null, editInput: '', emojiPickerFor: null, deleteMenuFor: null };
  it.each([
    ['the edit text of another row', { editingId: 'other', editInput: 'abc' }, true],
    ['a picker opening on another row', { emojiPickerFor: 'other' }, true],
    ['this row starting to edit', { editingId: base.msg.id }, false],
    ['the delete menu opening here', { deleteMenuFor: base.msg.id }, false],
    ['a new record', { msg: msg() }, false],
    ['a new status', { status: 'read' }, false],
  ])('%s: same %s', (_, change, same) => {
    expect(sameRowProps(base, { ...base, ...change })).toBe(same);
  });

  it('redraws while this row is edited and its text changes', () => {
    const editing = { ...base, editingId: base.msg.id, editInput: 'a' };
    expect(sameRowProps(editing, { ...editing, editInput: 'ab' })).toBe(false);
  });
});
