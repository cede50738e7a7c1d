import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useNavigate } from 'react-router';
import { useApp } from '../components/app/AppProvider.jsx';
import { renderApp } from '../testing/render.jsx';
import { scriptedCommands, testDeps } from '../testing/fakes.js';

// The globe needs WebGL, which the test page does not have.
vi.mock('../components/globe/NetworkGlobe.jsx', () => ({
  NetworkGlobe: ({ topology, autoRotate }) => (
    <div data-testid="globe" data-servers={topology.servers.length} data-rotate={String(autoRotate)} />
  ),
}));
// A successful unlock or setup starts loading the main layout and the network
// provider for the gate; these tests never show them, and importing their
// modules in the middle of a test took it past its waits on a loaded machine.
vi.mock('./MainLayout.jsx', () => ({ MainLayout: () => null }));
vi.mock('../lib/protocol/NetworkProvider.jsx', () => ({ NetworkProvider: ({ children }) => children }));

const { UnlockRoute } = await import('./UnlockScreen.jsx');

let storedUsername;
let storedIdentity;
let unlockError;
let calls;
let deps;

function Home() {
  const { session } = useApp();
  return <p>home, session {session ? 'open' : 'none'}</p>;
}

function renderUnlock(state) {
  return renderApp(
    <MemoryRouter initialEntries={[{ pathname: '/unlock', state }]}>
      <Routes>
        <Route path="/unlock" element={<UnlockRoute />} />
        <Route path="/" element={<Home />} />
      </Routes>
    </MemoryRouter>,
    deps,
  );
}

beforeEach(() => {
  storedUsername = true;
  storedIdentity = { display_name: null, fingerprint: null };
  unlockError = null;
  const scripted = scriptedCommands((name) => {
    if (name === 'has_stored_username') return storedUsername;
    if (name === 'get_stored_identity') {
      if (storedIdentity instanceof Error) throw storedIdentity.message;
      return storedIdentity;
    }
    if (unlockError) throw unlockError;
    return null;
  });
  calls = scripted.calls;
  deps = testDeps({ commands: scripted.commands });
});
afterEach(cleanup);

const submit = () => fireEvent.submit(screen.getByRole('button', { name: /Unlock|Encrypt/ }).closest('form'));

describe('UnlockScreen', () => {
  it.each([
    [{ display_name: 'Alice Liddell', fingerprint: '439e69' }, 'Alice Liddell · 439e69'],
    [{ display_name: null, fingerprint: '439e69' }, '439e69'],
    [{ display_name: 'Alice', fingerprint: null }, 'Alice'],
    [{ display_name: null, fingerprint: null }, null],
    [new Error('profile unreadable'), null],
  ])('names whose identity it unlocks: %j', async (stored, text) => {
    storedIdentity = stored;
    renderUnlock();
    await act(async () => {});
    expect(screen.queryByTestId('unlock-owner')?.textContent ?? null).toBe(text);
  });

  it('asks only for the password when a user name is stored, and hides the native error', async () => {
    unlockError = 'Wrong username';
    renderUnlock();
    expect(screen.getByText('Enter your password to unlock your identity.')).toBeTruthy();
    expect(screen.queryByLabelText('Username')).toBeNull();
    expect(screen.getByText('1 known node')).toBeTruthy();
    expect(screen.getByTestId('globe').dataset.rotate).toBe('true');
    submit();
    expect(screen.getByText('Password cannot be empty')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: ' pw ' } });
    submit();
    expect(await screen.findByText('Wrong password')).toBeTruthy();
    expect(calls.at(-1)).toEqual(['unlock_identity', { password: ' pw ', username: null }]);
    expect(deps.log.lines).toContainEqual(['warn', '[app]', 'unlock failed', 'Wrong username']);
    expect(screen.getByLabelText('Password').value).toBe(' pw ');
  });

  it('asks for the user name when none is stored', async () => {
    storedUsername = false;
    unlockError = 'No identity found';
    renderUnlock();
    expect(await screen.findByLabelText('Username')).toBeTruthy();
    expect(screen.getByText('Enter your username and password. Same credentials on any device = same identity.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    submit();
    expect(screen.getByText('Username cannot be empty')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Username'), { target: { value: ' bob ' } });
    submit();
    expect(await screen.findByText('Wrong username or password')).toBeTruthy();
    expect(calls.at(-1)).toEqual(['unlock_identity', { password: 'pw', username: 'bob' }]);
  });

  it('migrates a legacy key only to a password given twice under the setup rules', async () => {
    renderUnlock({ migrate: true });
    expect(screen.getByText("Set a password to encrypt your identity key. You'll need this password each time you launch.")).toBeTruthy();
    const encrypt = () => fireEvent.click(screen.getByText('Encrypt & Unlock'));
    const type = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
    expect(screen.getByLabelText('Password').getAttribute('autocomplete')).toBe('new-password');
    type('Password', 'new pw');
    expect(screen.getByText('Password must be at least 12 characters (6 more needed)')).toBeTruthy();
    encrypt();
    expect(screen.getByText('Password must be at least 12 characters')).toBeTruthy();
    type('Password', 'Password1234');
    type('Confirm password', 'Password1234');
    expect(screen.getByText('Too common')).toBeTruthy();
    encrypt();
    expect(screen.getByText('That password is too common — choose a stronger one')).toBeTruthy();
    type('Password', 'a new password');
    type('Confirm password', 'a new passwort');
    expect(screen.getByText("Passwords don't match")).toBeTruthy();
    encrypt();
    expect(screen.getByText('Passwords do not match')).toBeTruthy();
    expect(calls.filter(([n]) => n === 'migrate_identity')).toEqual([]);
    type('Confirm password', 'a new password');
    expect(screen.queryByRole('alert')).toBeNull();
    encrypt();
    expect(await screen.findByText('home, session open')).toBeTruthy();
    expect(calls.at(-1)).toEqual(['migrate_identity', { password: 'a new password', username: null }]);
  });

  it('puts the focus in the first empty field, again when the user name is asked for and after a refusal', async () => {
    storedUsername = false;
    renderUnlock();
    expect(document.activeElement).toBe(screen.getByLabelText('Password'));
    const name = await screen.findByLabelText('Username');
    await waitFor(() => expect(document.activeElement).toBe(name));
    fireEvent.change(name, { target: { value: 'bob' } });
    submit();
    expect(screen.getByText('Password cannot be empty')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText('Password'));
  });

  it('takes back an error once a field changes', async () => {
    unlockError = 'Wrong password';
    renderUnlock();
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'not it' } });
    submit();
    expect(await screen.findByText('Wrong password')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'not it either' } });
    expect(screen.queryByText('Wrong password')).toBeNull();
  });

  it('counts the known nodes', () => {
    deps.storage.write('tarnwick:known-servers', JSON.stringify(['wss://b.example', 'wss://c.example']));
    renderUnlock();
    expect(screen.getByText('3 known nodes')).toBeTruthy();
    expect(screen.getByTestId('globe').dataset.servers).toBe('3');
  });

  it('closes the session when shown, as after a lock', async () => {
    let app;
    function Main() {
      app = useApp();
      const navigate = useNavigate();
      return <button onClick={() => navigate('/unlock')}>lock</button>;
    }
    renderApp(
      <MemoryRouter initialEntries={['/']}>
        <Routes>
          <Route path="/" element={<Main />} />
          <Route path="/unlock" element={<UnlockRoute />} />
        </Routes>
      </MemoryRouter>,
      deps,
    );
    let session;
    act(() => {
      session = app.openSession();
    });
    fireEvent.click(screen.getByText('lock'));
    expect(await screen.findByText('Enter your password to unlock your identity.')).toBeTruthy();
    expect(session.isClosed()).toBe(true);
  });

  it('replaces its own entry once unlocked, so Back does not lead to the lock screen', async () => {
    function Before() {
      return <p>before</p>;
    }
    function Main() {
      const navigate = useNavigate();
      return <button onClick={() => navigate(-1)}>back</button>;
    }
    renderApp(
      <MemoryRouter initialEntries={['/before', '/unlock']} initialIndex={1}>
        <Routes>
          <Route path="/before" element={<Before />} />
          <Route path="/unlock" element={<UnlockRoute />} />
          <Route path="/" element={<Main />} />
        </Routes>
      </MemoryRouter>,
      deps,
    );
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    submit();
    fireEvent.click(await screen.findByText('back'));
    expect(await screen.findByText('before')).toBeTruthy();
  });
});
