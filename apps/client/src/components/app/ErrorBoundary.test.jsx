import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';

const reports = [];
vi.mock('../../lib/messaging/crash-reports.js', () => ({
  recordCrashReport: vi.fn(async (error, stack, source) => { reports.push({ error, stack, source }); }),
}));

const { ErrorBoundary, resetKeysChanged } = await import('./ErrorBoundary.jsx');
const { TooltipProvider } = await import('../ui/tooltip.jsx');

let broken = true;
function Fragile() {
  if (broken) throw new Error('kaput');
  return <p>working</p>;
}

beforeEach(() => {
  broken = true;
  reports.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(cleanup);

describe('ErrorBoundary', () => {
  it('shows the default card, records a report with the label, and retries', () => {
    render(
      <TooltipProvider>
        <ErrorBoundary label="sidebar">
          <Fragile />
        </ErrorBoundary>
      </TooltipProvider>,
    );
    expect(screen.getByText('Something went wrong')).toBeTruthy();
    expect(screen.getByText('The rest of tarnwick is still working. You can retry this part.')).toBeTruthy();
    expect(reports).toHaveLength(1);
    expect(reports[0]).toMatchObject({ error: 'kaput', source: 'sidebar' });
    expect(reports[0].stack).toMatch(/Fragile/);
    expect(console.error).toHaveBeenCalledWith('[app]', 'uncaught error [sidebar]:', 'kaput', expect.any(String));
    broken = false;
    fireEvent.click(screen.getByText('Try again'));
    expect(screen.getByText('working')).toBeTruthy();
  });

  it('records the source "ui" without a label and renders nothing for a null fallback', () => {
    const { container } = render(
      <ErrorBoundary fallback={null}>
        <Fragile />
      </ErrorBoundary>,
    );
    expect(container.innerHTML).toBe('');
    expect(reports[0].source).toBe('ui');
  });

  it('calls a fallback function with the error and reset, and resets when its keys change', () => {
    const fallback = vi.fn((error) => <p>failed: {error.message}</p>);
    const { rerender } = render(
      <ErrorBoundary fallback={fallback} resetKeys={['a']}>
        <Fragile />
      </ErrorBoundary>,
    );
    expect(screen.getByText('failed: kaput')).toBeTruthy();
    expect(typeof fallback.mock.calls[0][1]).toBe('function');
    broken = false;
    rerender(
      <ErrorBoundary fallback={fallback} resetKeys={['b']}>
        <Fragile />
      </ErrorBoundary>,
    );
    expect(screen.getByText('working')).toBeTruthy();
  });

  it.each([
    [undefined, undefined, false],
    [undefined, [], true],
    [[1, 2], [1, 2], false],
    [[1, 2], [1], true],
    [[NaN], [NaN], false],
    [[0], [-0], true],
  ])('resetKeysChanged(%j, %j) = %s', (a, b, want) => {
    expect(resetKeysChanged(a, b)).toBe(want);
  });
});
