import { beforeEach, describe, expect, it } from 'vitest';
import { BOT_AUTO_APPROVE_KEY, NOTIFICATIONS_KEY, createNotifications } from './notifications.js';
import { createMemoryStorage } from './storage.js';
import { recordingLog, scriptedCommands } from '../../testing/fakes.js';

let native;
let focused;
let storage;
let log;
let calls;
let n;

function make({ Notification } = {}) {
  const scripted = scriptedCommands((name) => {
    if (native.broken) throw 'notification service not available';
    if (name === 'plugin:notification|is_permission_granted') return native.granted;
    if (name === 'plugin:notification|request_permission') return native.answer;
    return null;
  });
  calls = scripted.calls;
  n = createNotifications({ commands: scripted.commands, storage, log, document: { hasFocus: () => focused }, Notification });
}

const shown = () => calls.filter(([name]) => name === 'plugin:notification|notify').map(([, a]) => a.options);

beforeEach(() => {
  native = { granted: true, answer: 'granted', broken: false };
  focused = false;
  storage = createMemoryStorage();
  log = recordingLog();
  make();
});

describe('notification settings', () => {
  it.each([
    [null, true],
    ['true', true],
    ['yes', true],
    ['false', false],
  ])('stored %j means on = %s', (stored, on) => {
    if (stored !== null) storage.write(NOTIFICATIONS_KEY, stored);
    expect(n.getNotificationsEnabled()).toBe(on);
  });

  it('auto-approval is on only for "true"', () => {
    expect(n.getBotAutoApprovalEnabled()).toBe(false);
    storage.write(BOT_AUTO_APPROVE_KEY, 'true');
    expect(n.getBotAutoApprovalEnabled()).toBe(true);
  });
});

describe('notifications', () => {
  it('show no message notification while the window has the focus, but the others still', async () => {
    focused = true;
    await n.notifyMessage('alice', 'hi');
    await n.notifyContactRequest('', 'abcdef0123456789');
    await n.notifyContactAccepted('Bob', 'b0b');
    await n.notifyIncomingCall('Carol');
    expect(shown()).toEqual([
      { title: 'Contact Request', body: 'abcdef01 wants to add you as a contact' },
      { title: 'Contact Request Accepted', body: 'Bob accepted your contact request' },
      { title: 'Incoming call', body: 'Carol is calling…' },
    ]);
    expect(log.lines).toContainEqual(['info', '[app]', 'sent contact request notification for abcdef01']);
  });

  it('show a message notification when the window is in the background', async () => {
    await n.notifyMessage('alice', 'hi');
    expect(shown()).toEqual([{ title: 'alice', body: 'hi' }]);
  });

  it('ask for permission first and stop when it is refused', async () => {
    native.granted = false;
    native.answer = 'denied';
    await n.notifyMessage('alice', 'hi');
    expect(calls.map(([name]) => name)).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
    ]);
  });

  it('show nothing when switched off', async () => {
    n.setNotificationsEnabled(false);
    expect(storage.read(NOTIFICATIONS_KEY)).toBe('false');
    await n.notifyMessage('a', 'b');
    await n.notifyIncomingCall('c');
    expect(calls).toEqual([]);
  });

  it('fall back to the web view interface when the plugin fails', async () => {
    native.broken = true;
    const made = [];
    class FakeNotification {
      static permission = 'granted';
      constructor(title, options) { made.push([title, options.body]); }
    }
    make({ Notification: FakeNotification });
    await n.notifyMessage('alice', 'hi');
    await n.notifyIncomingCall('Carol');
    expect(made).toEqual([['alice', 'hi'], ['Incoming call', 'Carol is calling…']]);
    expect(log.lines).toContainEqual(['warn', '[app]', 'failed to send notification']);
    expect(log.lines).toContainEqual(['warn', '[app]', 'failed to send incoming-call notification']);
  });

  it('requests permission at start-up only when it is not granted', async () => {
    await n.initNotificationPermission();
    native.granted = false;
    await n.initNotificationPermission();
    expect(calls.map(([name]) => name)).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
    ]);
  });
});
