import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls = [];
let granted = true;
let answer = 'granted';
let broken = false;
vi.mock('../native/invoke.js', () => ({
  invoke: vi.fn(async (name, args) => {
    calls.push([name, args]);
    if (broken) throw 'notification service not available';
    if (name === 'plugin:notification|is_permission_granted') return granted;
    if (name === 'plugin:notification|request_permission') return answer;
    return null;
  }),
}));

const n = await import('./notifications.js');

const shown = () => calls.filter(([name]) => name === 'plugin:notification|notify').map(([, a]) => a.options);

function focus(hasFocus) {
  vi.spyOn(document, 'hasFocus').mockReturnValue(hasFocus);
}

beforeEach(() => {
  calls.length = 0;
  granted = true;
  answer = 'granted';
  broken = false;
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('notification settings', () => {
  it.each([
    [null, true],
    ['true', true],
    ['yes', true],
    ['false', false],
  ])('stored %j means on = %s', (stored, on) => {
    if (stored !== null) localStorage.setItem(n.NOTIFICATIONS_KEY, stored);
    expect(n.getNotificationsEnabled()).toBe(on);
  });

  it('auto-approval is on only for "true"', () => {
    expect(n.getBotAutoApprovalEnabled()).toBe(false);
    localStorage.setItem(n.BOT_AUTO_APPROVE_KEY, 'true');
    expect(n.getBotAutoApprovalEnabled()).toBe(true);
  });
});

describe('notifications', () => {
  it('show no message notification while the window has the focus, but the others still', async () => {
    focus(true);
    await n.notifyMessage('alice', 'hi');
    await n.notifyContactRequest('', 'abcdef0123456789');
    await n.notifyContactAccepted('Bob', 'b0b');
    await n.notifyIncomingCall('Carol');
    expect(shown()).toEqual([
      { title: 'Contact Request', body: 'abcdef01 wants to add you as a contact' },
      { title: 'Contact Request Accepted', body: 'Bob accepted your contact request' },
      { title: 'Incoming call', body: 'Carol is calling…' },
    ]);
    expect(console.log).toHaveBeenCalledWith('[app]', 'sent contact request notification for abcdef01');
  });

  it('show a message notification when the window is in the background', async () => {
    focus(false);
    await n.notifyMessage('alice', 'hi');
    expect(shown()).toEqual([{ title: 'alice', body: 'hi' }]);
  });

  it('ask for permission first and stop when it is refused', async () => {
    focus(false);
    granted = false;
    answer = 'denied';
    await n.notifyMessage('alice', 'hi');
    expect(calls.map(([name]) => name)).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
    ]);
  });

  it('show nothing when switched off', async () => {
    focus(false);
    n.setNotificationsEnabled(false);
    await n.notifyMessage('a', 'b');
    await n.notifyIncomingCall('c');
    expect(calls).toEqual([]);
  });

  it('fall back to the web view interface when the plugin fails', async () => {
    focus(false);
    broken = true;
    const made = [];
    class FakeNotification {
      static permission = 'granted';
      constructor(title, options) { made.push([title, options.body]); }
    }
    vi.stubGlobal('Notification', FakeNotification);
    await n.notifyMessage('alice', 'hi');
    await n.notifyIncomingCall('Carol');
    vi.unstubAllGlobals();
    expect(made).toEqual([['alice', 'hi'], ['Incoming call', 'Carol is calling…']]);
    expect(console.warn).toHaveBeenCalledWith('[app]', 'failed to send notification');
    expect(console.warn).toHaveBeenCalledWith('[app]', 'failed to send incoming-call notification');
  });

  it('requests permission at start-up only when it is not granted', async () => {
    await n.initNotificationPermission();
    granted = false;
    await n.initNotificationPermission();
    expect(calls.map(([name]) => name)).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
    ]);
  });
});
