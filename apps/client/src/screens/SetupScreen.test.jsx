import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from 'react-router';
import { SetupRoute, SetupScreen, setupProblem } from './SetupScreen.jsx';
import { noIdentityState } from './setup-route-state.js';
import { useApp } from '../components/app/AppProvider.jsx';
import { renderApp } from '../testing/render.jsx';
import { scriptedCommands, testDeps } from '../testing/fakes.js';

// A successful unlock or setup starts loading the main layout and the network
// provider for the gate; these tests never show them, and importing their
// modules in the middle of a test took it past its waits on a loaded machine.
vi.mock('./MainLayout.jsx', () => ({ MainLayout: () => null }));
vi.mock('../lib/protocol/NetworkProvider.jsx', () => ({ NetworkProvider: ({ children }) => children }));

let setupResult;
let hasIdentity;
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
  hasIdentity = false;
  const scripted = scriptedCommands((name) => {
    if (name === 'has_identity') {
      if (typeof hasIdentity === 'string') throw hasIdentity;
      return hasIdentity;
    }
    if (typeof setupResult === 'string') throw setupResult;
    if (name === 'setup_identity') hasIdentity = true;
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
    // Not before the screen's first frame.
    expect(deps.fetch).not.toHaveBeenCalled();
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

  it('puts the focus in the first empty field, again after a refusal, and takes back the error on a change', () => {
    renderSetup();
    fireEvent.click(screen.getByText('Enter'));
    expect(document.activeElement).toBe(screen.getByLabelText('Username'));
    type('Username', 'alice');
    type('Password', 'a good long password');
    fireEvent.submit(submitButton().closest('form'));
    expect(screen.getByText('Passwords do not match')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText('Confirm password'));
    type('Confirm password', 'a');
    expect(screen.queryByText('Passwords do not match')).toBeNull();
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

// The entry before the setup, and where Back leads.
function Where() {
  const { pathname } = useLocation();
  return <p data-testid="where">{pathname}</p>;
}

let app;
function Main() {
  const navigate = useNavigate();
  app = useApp();
  return (
    <>
      <p>main view</p>
      <button onClick={() => navigate(-1)}>back</button>
      <button onClick={() => navigate('/setup')}>to setup</button>
    </>
  );
}

function renderRoute(entries = ['/before', '/setup']) {
  return renderApp(
    <MemoryRouter initialEntries={entries} initialIndex={entries.length - 1}>
      <Routes>
        <Route path="/setup" element={<SetupRoute />} />
        <Route path="/" element={<Main />} />
        <Route path="/before" element={<Where />} />
      </Routes>
    </MemoryRouter>,
    deps,
  );
}

describe('SetupRoute', () => {
  it('shows the setup only while there is no identity', async () => {
    renderRoute();
    expect(await screen.findByText('Peer to peer comms system')).toBeTruthy();
  });

  // The gate's answer comes with its navigation; one kept in a history
  // entry from an earlier document (a reload keeps it) is asked again.
  it.each([
    ['the gate of this document has just asked', noIdentityState(), false, []],
    ['the answer comes from an earlier document', { noIdentityIn: performance.timeOrigin - 1 }, true, ['has_identity']],
    ['no answer comes with it', {}, true, ['has_identity']],
  ])('asks for the identity only when no fresh answer came with the navigation: %s', async (_, state, identity, asked) => {
    hasIdentity = identity;
    renderApp(
      <MemoryRouter initialEntries={['/before', { pathname: '/setup', state }]} initialIndex={1}>
        <Routes>
          <Route path="/setup" element={<SetupRoute />} />
          <Route path="/" element={<Main />} />
          <Route path="/before" element={<Where />} />
        </Routes>
      </MemoryRouter>,
      deps,
    );
    if (identity) expect(await screen.findByText('main view')).toBeTruthy();
    else expect(screen.getByText('Peer to peer comms system')).toBeTruthy();
    expect(calls.map(([n]) => n)).toEqual(asked);
  });

  it.each([
    ['an identity exists', true],
    ['the check fails', 'poisoned lock: another task failed inside'],
  ])('sends the setup address on to the gate, in place of its entry, when %s', async (_, answer) => {
    hasIdentity = answer;
    renderRoute();
    expect(await screen.findByText('main view')).toBeTruthy();
    expect(screen.queryByText('Peer to peer comms system')).toBeNull();
    fireEvent.click(screen.getByText('back'));
    expect((await screen.findByTestId('where')).textContent).toBe('/before');
  });

  it('leaves the open session alone when an unlocked identity reaches the setup address', async () => {
    hasIdentity = true;
    renderRoute(['/']);
    let session;
    act(() => {
      session = app.openSession();
    });
    fireEvent.click(screen.getByText('to setup'));
    expect(await screen.findByText('main view')).toBeTruthy();
    expect(session.isClosed()).toBe(false);
    expect(app.session).toBe(session);
  });

  it('after the identity is made, Back leads past the setup', async () => {
    renderRoute();
    fireEvent.click(await screen.findByText('Enter'));
    type('Username', 'alice');
    type('Password', 'a good long password');
    type('Confirm password', 'a good long password');
    fireEvent.click(submitButton());
    expect(await screen.findByText('main view')).toBeTruthy();
    fireEvent.click(screen.getByText('back'));
    expect((await screen.findByTestId('where')).textContent).toBe('/before');
    expect(calls.filter(([n]) => n === 'setup_identity')).toHaveLength(1);
  });
});
