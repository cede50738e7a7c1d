import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';

let answers = {};
const calls = [];
vi.mock('../lib/native/invoke.js', () => ({
  invoke: vi.fn(async (name) => {
    calls.push(name);
    const a = answers[name];
    if (a instanceof Error || typeof a === 'string') throw a;
    return a;
  }),
}));

const { StartupGate, checkIdentity } = await import('./StartupGate.jsx');
const { invoke } = await import('../lib/native/invoke.js');

function Where() {
  const loc = useLocation();
  return <p data-testid="where">{`${loc.pathname} ${JSON.stringify(loc.state)}`}</p>;
}

function renderGate() {
  return render(
    <MemoryRouter initialEntries={['/']}>
      <Routes>
        <Route element={<StartupGate />}>
          <Route path="/" element={<p>main layout</p>} />
        </Route>
        <Route path="/setup" element={<Where />} />
        <Route path="/unlock" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

beforeEach(() => {
  calls.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(cleanup);

describe('checkIdentity', () => {
  it.each([
    [{ has_identity: false }, { to: '/setup' }, ['has_identity']],
    [{ has_identity: true, needs_migration: true, is_unlocked: false }, { to: '/unlock', state: { migrate: true } }, ['has_identity', 'needs_migration']],
    [{ has_identity: true, needs_migration: false, is_unlocked: false }, { to: '/unlock' }, ['has_identity', 'needs_migration', 'is_unlocked']],
    [{ has_identity: true, needs_migration: false, is_unlocked: true }, { to: null }, ['has_identity', 'needs_migration', 'is_unlocked']],
  ])('%j decides %j', async (given, want, made) => {
    answers = given;
    await expect(checkIdentity(invoke)).resolves.toEqual(want);
    expect(calls).toEqual(made);
  });
});

describe('StartupGate', () => {
  it('sends a new profile to the setup screen', async () => {
    answers = { has_identity: false };
    renderGate();
    expect((await screen.findByTestId('where')).textContent).toBe('/setup null');
  });

  it('sends a legacy key to the migration form', async () => {
    answers = { has_identity: true, needs_migration: true, is_unlocked: false };
    renderGate();
    expect((await screen.findByTestId('where')).textContent).toBe('/unlock {"migrate":true}');
  });

  it('renders the main route once unlocked', async () => {
    answers = { has_identity: true, needs_migration: false, is_unlocked: true };
    renderGate();
    expect(await screen.findByText('main layout')).toBeTruthy();
  });

  it('shows the error page on a failed check and retries from the start', async () => {
    answers = { has_identity: true, needs_migration: false, is_unlocked: 'poisoned lock: another task failed inside' };
    renderGate();
    expect(await screen.findByText("Couldn't start tarnwick")).toBeTruthy();
    expect(screen.getByText('poisoned lock: another task failed inside')).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('[app]', 'startup identity check failed:', 'poisoned lock: another task failed inside');
    answers = { has_identity: true, needs_migration: false, is_unlocked: true };
    calls.length = 0;
    fireEvent.click(screen.getByText('Retry'));
    expect(await screen.findByText('main layout')).toBeTruthy();
    expect(calls).toEqual(['has_identity', 'needs_migration', 'is_unlocked']);
  });
});
