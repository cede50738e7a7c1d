import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { SettingsView } from './SettingsView.jsx';
import { ClaimAgentForm } from './AgentTab.jsx';
import { fakeNetwork, fakePage, fakeSession, renderScreen } from '../../testing/screens.jsx';
import { createStore } from '../../lib/platform/store.js';
import { createDeclinedRequests } from '../../lib/net/contact-protocol.js';

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const flush = () => act(async () => {});
const statsAnswer = (name) => (name === 'db_get_data_stats' ? stats() : null);

function open(tab, { answer = statsAnswer, network = fakeNetwork(), page = fakePage(), session = fakeSession({ answer }) } = {}) {
  page.window.location = { reload: vi.fn() };
  const view = renderScreen(<SettingsView sidebarOpen onClose={() => {}} />, { session, network, page });
  if (tab) fireEvent.click(within(screen.getByRole('navigation', { name: 'Settings tabs' })).getByRole('button', { name: tab }));
  return { ...view, session, network, page, calls: (name) => session.calls.filter(([n]) => n === name).map(([, a]) => a) };
}
const section = (name) => screen.getByRole('region', { name });
const type = (label, value) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const press = (name, scope = document.body) => fireEvent.click(within(scope).getByRole('button', { name }));

describe('the frame', () => {
  it('opens on General with seven tabs in order; a tab is marked as the current page', () => {
    open();
    const tabs = within(screen.getByRole('navigation', { name: 'Settings tabs' })).getAllByRole('button');
    expect(tabs.map((t) => t.textContent)).toEqual(['General', 'Account', 'AI Agent', 'Notifications', 'Audio', 'Network', 'Data']);
    expect(tabs[0].getAttribute('aria-current')).toBe('page');
    for (const name of ['Theme', 'Fonts', 'Privacy', 'Files', 'Updates']) expect(section(name)).toBeTruthy();
  });

  it.each([
    ['the page', () => document.body],
    ['a field of a tab', () => screen.getByLabelText('Display name')],
  ])('Escape pressed in %s closes settings', (_, target) => {
    const onClose = vi.fn();
    renderScreen(<SettingsView sidebarOpen onClose={onClose} />);
    fireEvent.click(within(screen.getByRole('navigation', { name: 'Settings tabs' })).getByRole('button', { name: 'Account' }));
    fireEvent.keyDown(target(), { key: 'Enter' });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(target(), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('hides "Updates" on a touch tablet', () => {
    const page = fakePage();
    page.window.navigator.platform = 'MacIntel';
    page.window.navigator.maxTouchPoints = 5;
    open(null, { page });
    expect(screen.queryByRole('region', { name: 'Updates' })).toBeNull();
  });
});

describe('General', () => {
  it('"Browse…" stores the picked folder and shows it; "Reset to default" goes back to the native default', async () => {
    const { session } = open(null, { answer: (name) => ({ get_default_save_dir: '/home/me/tarnwick', pick_directory: '/data/in' })[name] });
    await flush();
    expect(screen.getByTestId('save-dir').textContent).toBe('/home/me/tarnwick');
    expect(section('Files').textContent).toContain('Default (~/tarnwick)');
    press('Browse…');
    await flush();
    expect(session.storage.read('tarnwick:save-dir')).toBe('/data/in');
    expect(screen.getByTestId('save-dir').textContent).toBe('/data/in');
    press('Reset to default');
    await flush();
    expect(session.storage.read('tarnwick:save-dir')).toBeNull();
    expect(screen.getByTestId('save-dir').textContent).toBe('/home/me/tarnwick');
    expect(screen.queryByRole('button', { name: 'Reset to default' })).toBeNull();
  });

  it('the remote-content switch stores "1" and "0"', () => {
    const { session } = open();
    const toggle = screen.getByRole('switch', { name: 'Load remote content in messages' });
    fireEvent.click(toggle);
    expect(session.storage.read('tarnwick:load-remote-content')).toBe('1');
    fireEvent.click(toggle);
    expect(session.storage.read('tarnwick:load-remote-content')).toBe('0');
  });
});

describe('Account', () => {
  it('the display name: 50 characters at most, blanks refused, saved trimmed, a failure shown', async () => {
    let fail = false;
    const network = fakeNetwork({
      updateDisplayName: vi.fn(async () => {
        if (fail) throw 'update failed: disk full';
      }),
    });
    open('Account', { network });
    expect(screen.getByLabelText('Display name').getAttribute('maxLength')).toBe('50');
    type('Display name', '   ');
    press('Save');
    expect(section('Display Name').textContent).toContain('Name cannot be empty');
    type('Display name', '  alice b  ');
    press('Save');
    await flush();
    expect(network.updateDisplayName.mock.calls).toEqual([['alice b']]);
    expect(section('Display Name').textContent).toContain('Saved');
    fail = true;
    press('Save');
    await flush();
    expect(section('Display Name').textContent).toContain('update failed: disk full');
  });

  it('the field shows the name the identity holds, also after a save elsewhere changed it', () => {
    const { rerender } = open('Account', { network: fakeNetwork() });
    expect(screen.getByLabelText('Display name').value).toBe('alice');
    rerender(fakeNetwork({ identity: { ...fakeNetwork().identity, display_name: 'Alice Liddell' } }));
    expect(screen.getByLabelText('Display name').value).toBe('Alice Liddell');
  });

  it.each([
    ['no current password', { current: '' }, 'Current password is required'],
    ['a blank new user name', { username: '   ' }, 'New username is required'],
    ['a short password', { password: 'short', confirm: 'short' }, 'Password must be at least 12 characters'],
    ['a deny-listed password', { password: 'password1234', confirm: 'password1234' }, 'That password is too common — choose a stronger one'],
    ['a different confirmation', { confirm: 'another long password' }, 'Passwords do not match'],
  ])('rotation with %s stops with its text and calls nothing', (_, change, text) => {
    const { calls, network } = open('Account');
    press('Rotate keypair');
    const fields = { current: 'old password 1', username: 'alice2', password: 'a long new password', confirm: 'a long new password', ...change };
    type('Current password', fields.current);
    type('New username', fields.username);
    type('New password', fields.password);
    type('Confirm new password', fields.confirm);
    press('Confirm rotation');
    expect(section('Rotate Identity').textContent).toContain(text);
    expect(calls('rotate_identity')).toEqual([]);
    expect(network.broadcastKeyRotation).not.toHaveBeenCalled();
  });

  it('a rotation notifies the peers, then reloads once the notices have gone out', async () => {
    let drained;
    const network = fakeNetwork({ broadcastKeyRotation: vi.fn(() => new Promise((r) => (drained = r))) });
    const { calls, page } = open('Account', {
      network,
      answer: (name) => (name === 'rotate_identity' ? { old_public_key: 'aa', new_public_key: 'bb', signature: 'cc' } : null),
    });
    press('Rotate keypair');
    type('Current password', 'old password 1');
    type('New username', '  alice2 ');
    type('New password', 'a long new password');
    type('Confirm new password', 'a long new password');
    press('Confirm rotation');
    await flush();
    expect(calls('rotate_identity')).toEqual([{ currentPassword: 'old password 1', newUsername: 'alice2', newPassword: 'a long new password' }]);
    expect(network.broadcastKeyRotation).toHaveBeenCalledWith('aa', 'bb', 'cc');
    expect(screen.getByRole('button', { name: 'Rotating...' }).disabled).toBe(true);
    expect(page.window.location.reload).not.toHaveBeenCalled();
    await act(async () => drained());
    expect(page.window.location.reload).toHaveBeenCalledTimes(1);
  });

  it('"Cancel" folds the rotation form and keeps what was typed', () => {
    open('Account');
    press('Rotate keypair');
    type('New username', 'kept');
    press('Cancel', section('Rotate Identity'));
    press('Rotate keypair');
    expect(screen.getByLabelText('New username').value).toBe('kept');
  });

  it('blocked peers newest first, with their reason, and "Unblock"', async () => {
    const session = fakeSession({
      answer: (name) =>
        name === 'db_get_blocked_peers'
          ? [
              { peerId: 'c'.repeat(64), blockedAt: 1, reason: '' },
              { peerId: 'd'.repeat(64), blockedAt: 2, reason: 'spam' },
            ]
          : null,
    });
    await session.blocklist.loadBlocklist();
    const { calls } = open('Account', { session });
    const lines = within(section('Blocked users')).getAllByRole('listitem');
    expect(lines.map((l) => l.textContent)).toEqual([`${'d'.repeat(16)}…Reported: spamUnblock`, `${'c'.repeat(16)}…Unblock`]);
    press('Unblock', lines[0]);
    await flush();
    expect(calls('db_unblock_peer')).toEqual([{ peerId: 'd'.repeat(64) }]);
    expect(within(section('Blocked users')).getAllByRole('listitem')).toHaveLength(1);
  });

  it('"Confirm reset" resets, forgets the declined requests and reloads; a failure stays under the buttons and keeps them', async () => {
    let fail = true;
    const { calls, page, session } = open('Account', {
      answer: (name) => {
        if (name === 'reset_identity' && fail) throw 'reset failed: busy';
      },
    });
    const declines = createDeclinedRequests(session.storage);
    declines.remember('d'.repeat(64));
    press('Reset identity');
    press('Confirm reset');
    await flush();
    expect(section('Danger Zone').textContent).toContain('reset failed: busy');
    expect(page.window.location.reload).not.toHaveBeenCalled();
    expect(declines.has('d'.repeat(64))).toBe(true);
    fail = false;
    press('Confirm reset');
    await flush();
    expect(calls('reset_identity')).toHaveLength(2);
    expect(page.window.location.reload).toHaveBeenCalledTimes(1);
    expect(declines.has('d'.repeat(64))).toBe(false);
  });
});

describe('Notifications and Audio', () => {
  it('turning sounds off hides the three groups; a choice is stored and played once', () => {
    const { session } = open('Notifications');
    const groups = () => screen.queryAllByRole('group').map((g) => g.getAttribute('aria-label'));
    expect(groups()).toEqual(['Message sound', 'Incoming call ringtone', 'Outgoing call ringtone']);
    press('iPhone');
    expect(session.storage.read('tarnwick:ring-incoming-choice')).toBe('incoming-iphone');
    expect(screen.getByRole('button', { name: 'iPhone' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByLabelText('Notification sounds'));
    expect(session.storage.read('tarnwick:sounds')).toBe('false');
    expect(groups()).toEqual([]);
  });

  it('says when desktop notifications could not be shown, while they are on, until one is shown again', async () => {
    let down = true;
    const session = fakeSession({
      answer: (name) => {
        if (name === 'plugin:notification|is_permission_granted') return true;
        if (name === 'plugin:notification|notify' && down) throw 'notification service not available';
      },
    });
    open('Notifications', { session });
    const status = () => screen.queryByRole('status')?.textContent ?? null;
    expect(status()).toBeNull();
    await act(() => session.notifications.notifyContactRequest('bob', 'b2'.repeat(32)));
    expect(status()).toBe('Desktop notifications could not be shown: notification service not available');
    fireEvent.click(screen.getByLabelText('Desktop notifications'));
    expect(status()).toBeNull();
    fireEvent.click(screen.getByLabelText('Desktop notifications'));
    expect(status()).not.toBeNull();
    down = false;
    await act(() => session.notifications.notifyIncomingCall('bob'));
    expect(status()).toBeNull();
  });

  it('lists the devices after "Load audio devices"; "System default" removes the key', async () => {
    const page = fakePage();
    const stop = vi.fn();
    page.window.navigator.mediaDevices = {
      getUserMedia: vi.fn(async () => ({ getTracks: () => [{ stop }] })),
      enumerateDevices: vi.fn(async () => [
        { kind: 'audioinput', deviceId: 'mic-1', label: 'USB mic' },
        { kind: 'audiooutput', deviceId: 'abcdef0123456789', label: '' },
      ]),
    };
    const session = fakeSession();
    session.storage.write('tarnwick:audioOutputDeviceId', 'abcdef0123456789');
    open('Audio', { page, session });
    press('Load audio devices');
    await flush();
    expect(stop).toHaveBeenCalled();
    const speaker = screen.getByLabelText('Speaker');
    expect([...speaker.options].map((o) => o.textContent)).toEqual(['System default', 'Speaker (abcdef01)']);
    expect(speaker.value).toBe('abcdef0123456789');
    fireEvent.change(speaker, { target: { value: '' } });
    expect(session.storage.read('tarnwick:audioOutputDeviceId')).toBeNull();
    fireEvent.change(screen.getByLabelText('Microphone'), { target: { value: 'mic-1' } });
    expect(session.storage.read('tarnwick:audioInputDeviceId')).toBe('mic-1');
  });

  it('a failing device list leaves "System default" alone', async () => {
    const page = fakePage();
    page.window.navigator.mediaDevices = { getUserMedia: async () => { throw new Error('denied'); } };
    open('Audio', { page });
    press('Load audio devices');
    await flush();
    expect([...screen.getByLabelText('Microphone').options].map((o) => o.textContent)).toEqual(['System default']);
  });
});

describe('Network', () => {
  it('"Reset to primary" only with more than one node, "Clear preference" only while one is preferred', () => {
    const session = fakeSession();
    open('Network', { session });
    expect(screen.queryByRole('button', { name: 'Reset to primary' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Clear preference' })).toBeNull();
    cleanup();
    session.storage.write('tarnwick:known-servers', JSON.stringify(['wss://two.example.org']));
    session.storage.write('tarnwick:preferred-server', 'wss://two.example.org');
    open('Network', { session });
    expect(section('Discovery Nodes').textContent).toContain('wss://two.example.org (preferred)');
    press('Clear preference');
    expect(session.storage.read('tarnwick:preferred-server')).toBeNull();
    press('Reset to primary');
    expect(within(section('Discovery Nodes')).getAllByRole('listitem').map((l) => l.textContent)).toEqual(['wss://node.example.org']);
  });
});

// A claim store the test moves through its phases.
function claims() {
  const states = new Map();
  const notifier = createStore();
  return {
    store: { getClaimState: (id) => states.get(id), subscribe: notifier.subscribe, getVersion: notifier.getVersion },
    set(id, state) {
      act(() => {
        if (state) states.set(id, state);
        else states.delete(id);
        notifier.notify();
      });
    },
  };
}

describe('ClaimAgentForm', () => {
  const agent = 'AB'.repeat(32);
  const field = () => screen.getByLabelText('Agent Peer ID');

  it('63 digits keep "Claim" off with the hint; a valid id is sent trimmed and in lower case', () => {
    const c = claims();
    const network = fakeNetwork({ claimStore: c.store });
    renderScreen(<ClaimAgentForm />, { network });
    type('Agent Peer ID', 'a'.repeat(63));
    expect(screen.getByRole('button', { name: 'Claim' }).disabled).toBe(true);
    expect(screen.getByText('Invalid peer ID format (must be 64 hex characters)')).toBeTruthy();
    type('Agent Peer ID', `  ${agent}  `);
    expect(screen.getByText("The agent's hexadecimal peer ID (public key)")).toBeTruthy();
    press('Claim');
    expect(network.claimAgent).toHaveBeenCalledWith(agent.toLowerCase());
  });

  it('walks connecting, failed with "Retry", claimed with only "Done"; Enter claims', () => {
    const c = claims();
    const network = fakeNetwork({ claimStore: c.store });
    renderScreen(<ClaimAgentForm />, { network });
    const id = agent.toLowerCase();
    type('Agent Peer ID', agent);
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(network.claimAgent).toHaveBeenCalledTimes(1);
    c.set(id, { phase: 'connecting' });
    expect(screen.getByTestId('claim-status').textContent).toBe('Connecting to agent…');
    expect(field().disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Claim' }).disabled).toBe(true);
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(network.claimAgent).toHaveBeenCalledTimes(1);
    c.set(id, { phase: 'failed', reason: 'agent already has an owner' });
    expect(screen.getByTestId('claim-status').textContent).toBe('Claim failed: agent already has an owner');
    press('Retry');
    expect(network.claimAgent).toHaveBeenCalledTimes(2);
    c.set(id, { phase: 'failed' });
    expect(screen.getByTestId('claim-status').textContent).toBe('Claim failed: unknown error');
    c.set(id, { phase: 'claimed' });
    expect(screen.getByTestId('claim-status').textContent).toBe("Claimed — you are now this agent's owner.");
    expect(screen.queryByRole('button', { name: 'Claim' })).toBeNull();
    press('Done');
    expect(network.dismissClaim).toHaveBeenCalledWith(id);
  });

  it('leaving the form while a claim runs dismisses it; back on the tab the form is empty', () => {
    const c = claims();
    const network = fakeNetwork({ claimStore: c.store });
    open('AI Agent', { network });
    const id = agent.toLowerCase();
    type('Agent Peer ID', agent);
    press('Claim');
    c.set(id, { phase: 'claiming' });
    expect(screen.getByTestId('claim-status').textContent).toBe('Proving ownership…');
    fireEvent.click(within(screen.getByRole('navigation', { name: 'Settings tabs' })).getByRole('button', { name: 'Data' }));
    expect(network.dismissClaim.mock.calls).toEqual([[id]]);
    // Even an entry the store still held would not show on return.
    c.set(id, { phase: 'claimed' });
    fireEvent.click(within(screen.getByRole('navigation', { name: 'Settings tabs' })).getByRole('button', { name: 'AI Agent' }));
    expect(screen.queryByTestId('claim-status')).toBeNull();
    expect(field().value).toBe('');
    expect(screen.getByRole('button', { name: 'Claim' }).disabled).toBe(true);
  });

  it('leaving without a claim dismisses nothing', () => {
    const network = fakeNetwork({ claimStore: claims().store });
    const { unmount } = renderScreen(<ClaimAgentForm />, { network });
    unmount();
    expect(network.dismissClaim).not.toHaveBeenCalled();
  });
});

// Statistics of 10 messages, 3 of them encrypted.
function stats(fields) {
  return {
    totalMessages: 10, textMessages: 7, fileOffers: 1, callEvents: 1, shareEvents: 1, encryptedMessages: 3, oldestMessageTs: Date.now(),
    newestMessageTs: Date.now(), contacts: 2, knownKeys: 4, groups: 0, groupMembers: 0, groupKeys: 3, reactions: 1200, shares: 0,
    shareGrants: 0, deletedTombstones: 0, crashReports: 1, appSettings: 2, dbBytes: 1536, schemaVersion: 28, ...fields,
  };
}

describe('Data', () => {
  const card = (name) => screen.queryByRole('group', { name });

  it.each([
    ['10 messages, 3 encrypted', stats(), '3 (30%)', 'Today'],
    ['no messages', stats({ totalMessages: 0, encryptedMessages: 0, oldestMessageTs: 0 }), '0 (0%)', '—'],
  ])('%s', async (_, answer, encrypted, first) => {
    open('Data', { answer: (name) => (name === 'db_get_data_stats' ? answer : null) });
    await flush();
    expect(within(card('Messages')).getByText('Encrypted at rest').parentElement.textContent).toContain(encrypted);
    expect(screen.getByText('first activity').previousSibling.textContent).toBe(first);
    expect(within(card('System')).getByText('v28')).toBeTruthy();
    expect(within(card('System')).getByText('1.5 KiB')).toBeTruthy();
    expect(within(card('Activity')).getByText((1200).toLocaleString())).toBeTruthy();
  });

  it('the Groups card shows only while a group or a member is counted, not for keys alone', async () => {
    const { unmount } = open('Data', { answer: (name) => (name === 'db_get_data_stats' ? stats() : null) });
    await flush();
    expect(card('Groups')).toBeNull();
    unmount();
    open('Data', { answer: (name) => (name === 'db_get_data_stats' ? stats({ groupMembers: 2 }) : null) });
    await flush();
    expect(card('Groups')).toBeTruthy();
  });

  it('a failed read names the error', async () => {
    open('Data', { answer: (name) => { if (name === 'db_get_data_stats') throw 'database lock failed: busy'; } });
    await flush();
    expect(screen.getByText("Couldn't read data stats: database lock failed: busy")).toBeTruthy();
  });

  it.each([
    [[], '0 reports'],
    [[{ id: 1, timestamp: 1, source: 'app', error: 'boom', stack: '', appVersion: '1.0.0', os: 'linux' }], '1 report'],
  ])('counts crash reports: %j', async (reports, text) => {
    open('Data', { answer: (name) => (name === 'db_get_crash_reports' ? reports : statsAnswer(name)) });
    await flush();
    expect(screen.getByTestId('crash-report-count').textContent).toBe(text);
  });

  it('"Copy diagnostics" writes them to the clipboard and says "Copied"', async () => {
    const { page } = open('Data');
    await flush();
    press('Copy diagnostics');
    await flush();
    expect(page.window.navigator.clipboard.writeText.mock.calls[0][0]).toContain('tarnwick diagnostics');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
  });

  it.each([
    ['Delete all messages', 'db_clear_messages'],
    ['Delete all known keys', 'db_clear_known_keys'],
  ])('"%s": Cancel changes nothing; a failure shows under "Manage data" with the confirmation open', async (action, command) => {
    let fail = true;
    const { calls } = open('Data', {
      answer: (name) => {
        if (name === command && fail) throw `${command} failed: disk I/O error`;
        return statsAnswer(name);
      },
    });
    const box = section('Manage data');
    press(action, box);
    press('Cancel', box);
    expect(calls(command)).toEqual([]);
    press(action, box);
    press('Confirm', box);
    await flush();
    expect(within(box).getByRole('alert').textContent).toBe(`${command} failed: disk I/O error`);
    expect(within(box).getByRole('button', { name: 'Confirm' })).toBeTruthy();
    fail = false;
    press('Confirm', box);
    await flush();
    expect(within(box).queryByRole('alert')).toBeNull();
    expect(within(box).queryByRole('button', { name: 'Confirm' })).toBeNull();
    expect(calls(command)).toHaveLength(2);
  });

  it.each([
    ['Delete all messages', { totalMessages: 0, textMessages: 0, encryptedMessages: 0, oldestMessageTs: 0 }],
    ['Delete all known keys', { knownKeys: 0 }],
  ])('after "%s" the counts are read again at once; each clearing says how far it reaches', async (action, after) => {
    let cleared = false;
    const { calls } = open('Data', {
      answer: (name) => {
        if (name === 'db_clear_messages' || name === 'db_clear_known_keys') cleared = true;
        return name === 'db_get_data_stats' ? stats(cleared ? after : {}) : null;
      },
    });
    await flush();
    const box = section('Manage data');
    expect(within(box).getAllByTestId('clear-reach').map((p) => p.textContent)).toEqual([
      'Your other devices clear theirs too when they next sync with this one; your contacts keep their copies.',
      'For this device only.',
    ]);
    const tile = () => screen.getByText('messages stored').previousSibling.textContent;
    const keys = () => within(card('People & keys')).getByText('Known keys (identities seen)').parentElement.textContent;
    expect([tile(), keys()]).toEqual(['10', 'Known keys (identities seen)4']);
    press(action, box);
    press('Confirm', box);
    await flush();
    await flush();
    expect(calls('db_get_data_stats')).toHaveLength(2);
    expect([tile(), keys()]).toEqual([String(after.totalMessages ?? 10), `Known keys (identities seen)${after.knownKeys ?? 4}`]);
  });
});
