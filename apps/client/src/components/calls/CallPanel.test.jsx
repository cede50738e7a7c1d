import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { TooltipProvider } from '../ui/tooltip.jsx';
import { CallPanel } from './CallPanel.jsx';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete HTMLMediaElement.prototype.setSinkId;
});

const call = (changes = {}) => ({ peerId: 'b'.repeat(64), state: 'active', direction: 'outgoing', mediaType: 'audio', remoteStream: null, startedAt: Date.now(), isMuted: false, ...changes });

function show(props) {
  return render(
    <TooltipProvider>
      <CallPanel name="bob" avatarKey={'b'.repeat(64)} onToggleMute={() => {}} onEnd={() => {}} {...props} />
    </TooltipProvider>,
  );
}

describe('CallPanel', () => {
  it.each([
    ['a chosen output device', 'speakers-2', [['speakers-2']]],
    ['the system default', null, []],
  ])('plays the remote audio on %s; a refused device changes nothing', async (_what, outputDeviceId, asked) => {
    const setSinkId = vi.fn(() => Promise.reject(new Error('no such device')));
    HTMLMediaElement.prototype.setSinkId = setSinkId;
    const { container } = show({ call: call(), outputDeviceId });
    await act(async () => {});
    expect(container.querySelector('audio').autoplay).toBe(true);
    expect(setSinkId.mock.calls).toEqual(asked);
    expect(screen.getByRole('button', { name: 'End call' })).toBeTruthy();
  });

  it.each([
    [call({ remoteMuted: true }), 'bob muted their microphone'],
    [call({ remoteMuted: false }), null],
    [call({ state: 'ringing', remoteMuted: true }), null],
  ])('tells that the other side muted: %j', (shown, text) => {
    show({ call: shown });
    expect(screen.queryByRole('status')?.textContent ?? null).toBe(text);
  });

  it('counts the running call in whole seconds from its start, m:ss', async () => {
    vi.useFakeTimers();
    show({ call: call({ startedAt: Date.now() }) });
    expect(screen.getByText('0:00')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(65000));
    expect(screen.getByText('1:05')).toBeTruthy();
  });
});
