import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { SetupScreen, setupProblem } from './SetupScreen.jsx';
import { useApp } from '../components/app/AppProvider.jsx';
import { renderApp } from '../testing/render.jsx';
import { scriptedCommands, testDeps } from '../testing/fakes.js';

let setupResult;
let calls;
let deps;

function Home() {
  const { session } = useApp();
  return <p>home, session {session ? 'open' : 'none'}</p>;
}

function renderSetup() {
  return renderApp(
    <MemoryRouter initialEntries={['/setup']}>
      <Routes>
        <Route path="/setup" element={<SetupScreen />} />
        <Route path="/" element={<Home />} />
      </Routes>
    </MemoryRouter>,
    deps,
  );
}

const type = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const submitButton = () => screen.getByRole('button', { name: /Create Identity|Deriving identity/ });

beforeEach(() => {
  setupResult = null;
  const scripted = scriptedCommands(() => {
    if (typeof setupResult === 'string') throw setupResult;
    return null;
  });
  calls = scripted.calls;
  deps = testDeps({ commands: scripted.commands, fetch: vi.fn().mockRejectedValue(new TypeError('refused')) });
});
afterEach(cleanup);

describe('setupProblem', () => {
  it.each([
    ['   ', 'long enough pw', 'long enough pw', 'Username cannot be empty'],
    ['x'.repeat(51), 'long enough pw', 'long enough pw', 'Username must be 50 characters or fewer'],
    ['al', 'short', 'short', 'Password must be at least 12 characters'],
    ['al', 'Letmein12345', 'Letmein12345', 'That password is too common — choose a stronger one'],
    ['al', 'long enough pw', 'long enough p', 'Passwords do not match'],
    ['al', 'long enough pw', 'long enough pw', null],
  ])('(%j, %j, %j) -> %j', (u, p, c, want) => {
    expect(setupProblem(u, p, c)).toBe(want);
  });
});

describe('SetupScreen', () => {
  it('goes from the landing to the form, where the probe failure shows offline', async () => {
    renderSetup();
    expect(screen.getByText('Peer to peer comms system')).toBeTruthy();
    fireEvent.click(screen.getByText('Enter'));
    expect(await screen.findByText('offline')).toBeTruthy();
    expect(deps.fetch).toHaveBeenCalledWith('https://node.example.org/health');
    expect(deps.log.lines).toContainEqual(['warn', '[discovery]', 'Health check failed', expect.any(TypeError)]);
  });

  it('shows the node and peer counts the health probe answers', async () => {
    deps.fetch = vi.fn().mockResolvedValue({ ok: true, json: async () => ({ nodes: 3, peers: 1 }) });
    renderSetup();
    fireEvent.click(screen.getByText('Enter'));
    expect(await screen.findByText('3 nodes, 1 peer online')).toBeTruthy();
  });

  it('shows the live hints and keeps the button disabled until the form is complete', () => {
    renderSetup();
    fireEvent.click(screen.getByText('Enter'));
    type('Username', '   ');
    type('Password', 'abc');
    expect(screen.getByText('Password must be at least 12 characters (9 more needed)')).toBeTruthy();
    type('Password', 'iloveyou1234');
    type('Confirm password', 'iloveyou1234');
    expect(screen.getByTestId('password-strength').dataset.score).toBe('0');
    expect(screen.getByText('Too common')).toBeTruthy();
    expect(submitButton().disabled).toBe(true); // the user name is blank
    fireEvent.submit(submitButton().closest('form'));
    expect(screen.getByText('Username cannot be empty')).toBeTruthy();
    type('Confirm password', 'iloveyou12345');
    expect(screen.getByText("Passwords don't match")).toBeTruthy();
    expect(calls.filter(([n]) => n === 'setup_identity')).toEqual([]);
  });

  it('sends the trimmed user name as the name and display name, the password untouched', async () => {
    renderSetup();
    fireEvent.click(screen.getByText('Enter'));
    type('Username', '  alice  ');
    type('Password', ' spaced password ');
    type('Confirm password', ' spaced password ');
    fireEvent.click(submitButton());
    expect(await screen.findByText('home, session open')).toBeTruthy();
    expect(calls.find(([n]) => n === 'setup_identity')[1]).toEqual({
      username: 'alice',
      password: ' spaced password ',
      displayName: 'alice',
    });
  });

  it('shows the native error text and keeps the form filled', async () => {
    setupResult = 'argon2 derive failed: memory allocation error';
    renderSetup();
    fireEvent.click(screen.getByText('Enter'));
    type('Username', 'alice');
    type('Password', 'a good long password');
    type('Confirm password', 'a good long password');
    fireEvent.click(submitButton());
    expect(await screen.findByText('argon2 derive failed: memory allocation error')).toBeTruthy();
    expect(screen.getByLabelText('Username').value).toBe('alice');
    expect(submitButton().textContent).toBe('Create Identity');
  });
});
