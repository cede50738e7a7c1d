import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';

let setupResult = null;
const calls = [];
vi.mock('../lib/native/invoke.js', () => ({
  invoke: vi.fn(async (name, args) => {
    calls.push([name, args]);
    if (typeof setupResult === 'string') throw setupResult;
    return null;
  }),
}));

const { SetupScreen, setupProblem } = await import('./SetupScreen.jsx');

function renderSetup() {
  return render(
    <MemoryRouter initialEntries={['/setup']}>
      <Routes>
        <Route path="/setup" element={<SetupScreen />} />
        <Route path="/" element={<p>home</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

const type = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const submitButton = () => screen.getByRole('button', { name: /Create Identity|Deriving identity/ });

beforeEach(() => {
  calls.length = 0;
  setupResult = null;
  vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('refused')));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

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
    expect(console.warn).toHaveBeenCalledWith('[discovery]', 'Health check failed', expect.any(TypeError));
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
    expect(await screen.findByText('home')).toBeTruthy();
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
