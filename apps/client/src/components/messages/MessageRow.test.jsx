import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { TooltipProvider } from '../ui/tooltip.jsx';
import { MessageRow, sameRowProps } from './MessageRow.jsx';
import { MessageStatusGlyph } from './MessageStatusGlyph.jsx';
import { RichText } from './RichText.jsx';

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

describe('MessageStatusGlyph', () => {
  it.each([
    ['read', '✓✓', 'Read by recipient', 'bg-info'],
    ['delivered', '✓✓', 'Delivered to peer', 'text-success'],
    ['sent', '✓', 'Sent to network', 'text-text-subtle'],
    ['saved', '✓', 'Saved — your other devices get it when they connect', 'text-text-subtle'],
    ['queued', '●', 'Queued — peer is offline', 'text-warning'],
    ['held', '●', 'Waiting for you to accept the new key', 'text-warning'],
    ['failed', '✗', 'Failed to send', 'text-danger'],
  ])('%s', (status, glyph, name, colour) => {
    render(<MessageStatusGlyph status={status} />);
    const el = screen.getByRole('img', { name });
    expect(el.textContent).toBe(glyph);
    expect(el.className).toContain(colour);
  });

  it('draws nothing without a status', () => {
    const { container } = render(<MessageStatusGlyph />);
    expect(container.innerHTML).toBe('');
  });
});

describe('RichText', () => {
  it('shows HTML as text and only the listed elements', () => {
    const { container } = render(<RichText text={'<b>x</b><img src=x onerror=alert(1)>\n**bold** `c`'} />);
    expect(container.querySelector('b, img, script')).toBeNull();
    expect(container.textContent).toBe('<b>x</b><img src=x onerror=alert(1)>bold c');
    expect(container.querySelectorAll('br')).toHaveLength(1);
    expect(container.querySelector('strong').textContent).toBe('bold');
    expect(container.querySelector('code').textContent).toBe('c');
  });

  it('opens web links in a new window with the address as tooltip; other targets stay text', () => {
    const { container } = render(<RichText text="[docs](https://example.org/d) [x](javascript:alert(1)) see http://a.b." />);
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('title')])).toEqual([
      ['docs', 'https://example.org/d', 'https://example.org/d'],
      ['http://a.b', 'http://a.b', 'http://a.b'],
    ]);
    for (const a of links) {
      expect(a.getAttribute('target')).toBe('_blank');
      expect(a.getAttribute('rel')).toBe('noopener noreferrer');
    }
    expect(container.textContent).toContain('[x](javascript:alert(1))');
  });

  it('draws a fenced block with its language and copies its code', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(
      <TooltipProvider>
        <RichText text={'```js\nconsole.log(1)\n```'} />
      </TooltipProvider>,
    );
    expect(screen.getByText('JS')).toBeTruthy();
    expect(document.querySelector('pre').textContent).toBe('console.log(1)\n');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy code' })));
    expect(writeText).toHaveBeenCalledWith('console.log(1)\n');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1500));
    expect(screen.getByRole('button', { name: 'Copy code' })).toBeTruthy();
  });

  it('changes nothing when the clipboard refuses', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async () => Promise.reject(new Error('denied')) }, configurable: true });
    render(
      <TooltipProvider>
        <RichText text={'```\nx```'} />
      </TooltipProvider>,
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy code' })));
    expect(screen.getByRole('button', { name: 'Copy code' })).toBeTruthy();
  });
});
