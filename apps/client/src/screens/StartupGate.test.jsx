import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { StartupGate, checkIdentity } from './StartupGate.jsx';
import { useSession } from '../components/app/AppProvider.jsx';
import { renderApp } from '../testing/render.jsx';
import { scriptedCommands, testDeps } from '../testing/fakes.js';

let answers;
let calls;
let deps;

function Where() {
  const loc = useLocation();
  return <p data-testid="where">{`${loc.pathname} ${JSON.stringify(loc.state)}`}</p>;
}

// The main route reaches the session the gate opened.
function Main() {
  const session = useSession();
  return <p>main layout, session {session.isClosed() ? 'closed' : 'open'}</p>;
}

function renderGate() {
  return renderApp(
    <MemoryRouter initialEntries={['/']}>
      <Routes>
        <Route element={<StartupGate />}>
          <Route path="/" element={<Main />} />
        </Route>
        <Route path="/setup" element={<Where />} />
        <Route path="/unlock" element={<Where />} />
      </Routes>
    </MemoryRouter>,
    deps,
  );
}

beforeEach(() => {
  answers = {};
  const scripted = scriptedCommands((name) => {
    const a = answers[name];
    if (a instanceof Error || typeof a === 'string') throw a;
    return a;
  });
  calls = scripted.calls;
  deps = testDeps({ commands: scripted.commands });
});
afterEach(cleanup);

const names = () => calls.map(([name]) => name);

describe('checkIdentity', () => {
  it.each([
    [{ has_identity: false }, { to: '/setup', state: { noIdentityIn: performance.timeOrigin } }, ['has_identity']],
    [{ has_identity: true, needs_migration: true, is_unlocked: false }, { to: '/unlock', state: { migrate: true } }, ['has_identity', 'needs_migration']],
    [{ has_identity: true, needs_migration: false, is_unlocked: false }, { to: '/unlock' }, ['has_identity', 'needs_migration', 'is_unlocked']],
    [{ has_identity: true, needs_migration: false, is_unlocked: true }, { to: null }, ['has_identity', 'needs_migration', 'is_unlocked']],
  ])('%j decides %j', async (given, want, made) => {
    answers = given;
    await expect(checkIdentity(deps.commands)).resolves.toEqual(want);
    expect(names()).toEqual(made);
  });
});

describe('StartupGate', () => {
  it('sends a new profile to the setup screen with its answer, named for this document', async () => {
    answers = { has_identity: false };
    renderGate();
    expect((await screen.findByTestId('where')).textContent).toBe(`/setup ${JSON.stringify({ noIdentityIn: performance.timeOrigin })}`);
    expect(names()).toEqual(['has_identity']);
  });

  it('sends a legacy key to the migration form', async () => {
    answers = { has_identity: true, needs_migration: true, is_unlocked: false };
    renderGate();
    expect((await screen.findByTestId('where')).textContent).toBe('/unlock {"migrate":true}');
  });

  it('opens the session and renders the main route once unlocked', async () => {
    answers = { has_identity: true, needs_migration: false, is_unlocked: true };
    renderGate();
    expect(await screen.findByText('main layout, session open')).toBeTruthy();
  });

  it('loads the session\'s code and the network provider, which the first screen goes without, once unlocked', async () => {
    deps = testDeps({ commands: deps.commands, createSession: undefined });
    answers = { has_identity: true, needs_migration: false, is_unlocked: true };
    renderGate();
    expect(await screen.findByText('main layout, session open', {}, { timeout: 15000 })).toBeTruthy();
  });

  it('shows the error page on a failed check and retries from the start', async () => {
    answers = { has_identity: true, needs_migration: false, is_unlocked: 'poisoned lock: another task failed inside' };
    renderGate();
    expect(await screen.findByText("Couldn't start tarnwick")).toBeTruthy();
    expect(screen.getByText('poisoned lock: another task failed inside')).toBeTruthy();
    expect(deps.log.lines).toContainEqual(['error', '[app]', 'startup identity check failed:', 'poisoned lock: another task failed inside']);
    answers = { has_identity: true, needs_migration: false, is_unlocked: true };
    calls.length = 0;
    fireEvent.click(screen.getByText('Retry'));
    expect(await screen.findByText('main layout, session open')).toBeTruthy();
    // The checks run first; the network's start-up follows them.
    expect(names().slice(0, 3)).toEqual(['has_identity', 'needs_migration', 'is_unlocked']);
  });
});
