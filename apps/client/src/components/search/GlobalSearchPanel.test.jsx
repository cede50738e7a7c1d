import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { TooltipProvider } from '../ui/tooltip.jsx';
import { GlobalSearchPanel } from './GlobalSearchPanel.jsx';
import { createMessageStores } from '../../lib/messaging/message-store.js';
import { fakeCommands, fakeMetrics, recordingLog } from '../../testing/fakes.js';
import { createClock } from '../../lib/platform/clock.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const result = (n, over = {}) => ({ messageId: `m${n}`, snippet: `hi <mark>hello</mark> ${n}`, senderName: 'bob', timestamp: Date.UTC(2025, 0, 1, 8, n), ...over });

function panel(search) {
  const onSelect = vi.fn();
  const onClose = vi.fn();
  const log = recordingLog();
  const { lines } = log;
  render(
    <TooltipProvider>
      <GlobalSearchPanel onSelect={onSelect} onClose={onClose} search={search} log={log} />
    </TooltipProvider>,
  );
  const field = screen.getByRole('textbox', { name: 'Search all messages' });
  const type = (text) => fireEvent.change(field, { target: { value: text } });
  return { onSelect, onClose, lines, field, type };
}

const settle = () => act(async () => vi.advanceTimersByTime(300));

describe('GlobalSearchPanel', () => {
  it('runs one search, for the last text, 300 ms after typing stops', async () => {
    const search = vi.fn(() => [result(1)]);
    const { field, type } = panel(search);
    expect(document.activeElement).toBe(field);
    expect(field.getAttribute('placeholder')).toBe('Search all messages...');
    type('hel');
    await act(async () => vi.advanceTimersByTime(200));
    type('hello');
    await act(async () => vi.advanceTimersByTime(299));
    expect(search).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(search.mock.calls.map((call) => call.slice(0, 2))).toEqual([['hello', 20]]);
    expect(screen.getByText('hello').tagName).toBe('MARK');
  });

  // The store's search reads the database: its answers come later, and an
  // earlier one may come last.
  it('shows only the answer of the latest search, and tells an earlier one to stop', async () => {
    const pending = [];
    const search = vi.fn((text, limit, stillWanted) => new Promise((resolve) => pending.push({ text, stillWanted, resolve })));
    const { type } = panel(search);
    type('hel');
    await settle();
    type('hello');
    expect(pending[0].stillWanted()).toBe(false);
    await settle();
    expect(pending.map((p) => [p.text, p.stillWanted()])).toEqual([['hel', false], ['hello', true]]);
    await act(async () => pending[1].resolve([result(2)]));
    await act(async () => pending[0].resolve([result(1), result(3)]));
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    expect(screen.getByRole('button', { name: /bob/ }).textContent).toContain('hello 2');
  });

  it('shows neither results nor "No results found" for blanks', async () => {
    const search = vi.fn(() => []);
    const { type } = panel(search);
    type('   ');
    await settle();
    expect(search).not.toHaveBeenCalled();
    expect(screen.queryByText('No results found')).toBeNull();
    type('zzz');
    await settle();
    expect(screen.getByText('No results found')).toBeTruthy();
  });

  it('names the sender or "Unknown" and strips tags from the snippet', async () => {
    const { type } = panel(() => [result(1, { senderName: '', snippet: 'a <b>x</b><mark>hello</mark>' })]);
    type('hello');
    await settle();
    const item = screen.getByRole('button', { name: /Unknown/ });
    expect(item.querySelector('b')).toBeNull();
    expect(item.textContent).toContain('a xhello');
    expect(item.querySelector('mark').textContent).toBe('hello');
  });

  it('selects a result, then closes', async () => {
    const { type, onSelect, onClose } = panel(() => [result(1), result(2)]);
    type('hello');
    await settle();
    const order = [];
    onSelect.mockImplementation(() => order.push('select'));
    onClose.mockImplementation(() => order.push('close'));
    fireEvent.click(screen.getAllByRole('button', { name: /bob/ })[1]);
    expect(onSelect).toHaveBeenCalledWith('m2');
    expect(order).toEqual(['select', 'close']);
  });

  it('closes on Escape and on its button', () => {
    const { field, onClose } = panel(() => []);
    fireEvent.keyDown(field, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Close search' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('logs a failing search and shows no results', async () => {
    const error = new Error('broken');
    const { type, lines } = panel(() => {
      throw error;
    });
    type('x');
    await settle();
    expect(lines).toEqual([['error', '[db]', 'search failed:', error]]);
    expect(screen.queryAllByRole('listitem')).toHaveLength(0);
  });

  it('forgets a pending search when it closes', async () => {
    const search = vi.fn(() => []);
    const { type } = panel(search);
    type('late');
    cleanup();
    await settle();
    expect(search).not.toHaveBeenCalled();
  });
});

describe('GlobalSearchPanel over the message store', () => {
  it('shows the twenty newest of twenty-five matches, the tag of a body gone and the match marked', async () => {
    const { messageStore, createMessage } = createMessageStores({
      commands: fakeCommands().commands,
      clock: createClock(),
      log: recordingLog(),
      metrics: fakeMetrics(),
      getDeviceId: () => 'device',
    });
    const me = 'a'.repeat(64);
    const bob = 'b'.repeat(64);
    for (let n = 0; n < 25; n++) {
      vi.advanceTimersByTime(1);
      messageStore.addMessage(createMessage(bob, 'bob', me, n === 24 ? 'see <b>Hello</b> there' : `hello number ${n}`));
    }
    const { type } = panel(messageStore.searchMessages);
    type('HELLO');
    await settle();
    const items = screen.getAllByRole('listitem');
    expect(items).toHaveLength(20);
    expect(items[0].textContent).toContain('see Hello there');
    expect(items[0].querySelector('b')).toBeNull();
    expect(items[0].querySelector('mark').textContent).toBe('Hello');
    expect(items[19].textContent).toContain('hello number 5');
  });
});
