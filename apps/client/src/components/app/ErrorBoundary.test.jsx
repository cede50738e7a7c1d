import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, screen } from '@testing-library/react';
import { ErrorBoundary, resetKeysChanged } from './ErrorBoundary.jsx';
import { renderApp } from '../../testing/render.jsx';
import { scriptedCommands, testDeps } from '../../testing/fakes.js';

let broken = true;
function Fragile() {
  if (broken) throw new Error('kaput');
  return <p>working</p>;
}

let reports;
let deps;

beforeEach(() => {
  broken = true;
  reports = [];
  const { commands } = scriptedCommands((name, args) => {
    if (name === 'db_add_crash_report') reports.push(args.report);
    return null;
  });
  deps = testDeps({ commands });
  // React reports the caught error on the console as well.
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(cleanup);

describe('ErrorBoundary', () => {
  it('shows the default card, records a report with the label, and retries', () => {
    renderApp(
      <ErrorBoundary label="sidebar">
        <Fragile />
      </ErrorBoundary>,
      deps,
    );
    expect(screen.getByText('Something went wrong')).toBeTruthy();
    expect(screen.getByText('The rest of tarnwick is still working. You can retry this part.')).toBeTruthy();
    expect(reports).toHaveLength(1);
    expect(reports[0]).toMatchObject({ error: 'kaput', source: 'sidebar' });
    expect(reports[0].stack).toMatch(/Fragile/);
    expect(deps.log.lines).toContainEqual(['error', '[app]', 'uncaught error [sidebar]:', 'kaput', expect.stringMatching(/Fragile/)]);
    broken = false;
    fireEvent.click(screen.getByText('Try again'));
    expect(screen.getByText('working')).toBeTruthy();
  });

  it('records the source "ui" without a label and renders nothing for a null fallback', () => {
    const { container } = renderApp(
      <ErrorBoundary fallback={null}>
        <Fragile />
      </ErrorBoundary>,
      deps,
    );
    expect(container.innerHTML).toBe('');
    expect(reports[0].source).toBe('ui');
  });

  it('calls a fallback function with the error and reset, and resets when its keys change', () => {
    const fallback = vi.fn((error) => <p>failed: {error.message}</p>);
    const { rerender } = renderApp(
      <ErrorBoundary fallback={fallback} resetKeys={['a']}>
        <Fragile />
      </ErrorBoundary>,
      deps,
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

  it('a failure brought by a change of its keys stays shown, recorded once, until the keys change again', () => {
    const Peer = ({ id }) => {
      if (id === 'bad') throw new Error('kaput');
      return <p>peer {id}</p>;
    };
    const at = (id) => (
      <ErrorBoundary label="main view" resetKeys={[id]}>
        <Peer id={id} />
      </ErrorBoundary>
    );
    const { rerender } = renderApp(at('good'), deps);
    rerender(at('bad'));
    expect(screen.getByText('Something went wrong')).toBeTruthy();
    expect(reports).toHaveLength(1);
    expect(deps.log.lines.filter((l) => l[2] === 'uncaught error [main view]:')).toHaveLength(1);
    rerender(at('bad'));
    expect(screen.getByText('Something went wrong')).toBeTruthy();
    rerender(at('other'));
    expect(screen.getByText('peer other')).toBeTruthy();
    expect(reports).toHaveLength(1);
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
