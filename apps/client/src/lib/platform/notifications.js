// Desktop notifications through the host's notification plugin (D-Bus on
// Linux). The web view's own Notification interface is only the fallback when
// a plugin call throws: in this host it is not wired to the desktop.
import { createStore } from './store.js';
import { errorText } from './error-text.js';

export const NOTIFICATIONS_KEY = 'tarnwick:notifications';
export const BOT_AUTO_APPROVE_KEY = 'tarnwick:bot-auto-approve';

function nameOf(displayName, peerId) {
  return displayName || String(peerId ?? '').slice(0, 8);
}

// `document` answers whether the window has the focus; `Notification` is the
// web view's interface (absent where there is none). Why the last
// notification could not be shown (`lastFailure`, null once one was shown)
// is kept for the settings, which otherwise would show them on while none
// reaches the desktop.
export function createNotifications({ commands, storage, log, document, Notification }) {
  const notifier = createStore();
  let lastFailure = null;

  function setFailure(text) {
    if (text === lastFailure) return;
    lastFailure = text;
    notifier.notify();
  }
  function getNotificationsEnabled() {
    return storage.read(NOTIFICATIONS_KEY) !== 'false';
  }

  function setNotificationsEnabled(on) {
    storage.write(NOTIFICATIONS_KEY, on ? 'true' : 'false');
  }

  function getBotAutoApprovalEnabled() {
    return storage.read(BOT_AUTO_APPROVE_KEY) === 'true';
  }

  function windowFocused() {
    return typeof document?.hasFocus === 'function' && document.hasFocus();
  }

  async function ensurePermission() {
    if ((await commands.notificationIsPermissionGranted()) === true) return true;
    return (await commands.notificationRequestPermission()) === 'granted';
  }

  async function show(title, body) {
    try {
      await commands.notificationNotify({ options: { title, body } });
    } catch (err) {
      setFailure(errorText(err));
      throw err;
    }
    setFailure(null);
  }

  // After a plugin failure: the web view's interface, as far as it allows.
  function fallback(title, body, { requestWhenUndecided }) {
    if (typeof Notification !== 'function') return;
    try {
      if (Notification.permission === 'default') {
        if (requestWhenUndecided) Notification.requestPermission();
        return;
      }
      if (Notification.permission === 'granted') new Notification(title, { body });
    } catch {
      /* nothing more to try */
    }
  }

  async function notifyMessage(title, body) {
    if (!getNotificationsEnabled() || windowFocused()) return;
    try {
      if (!(await ensurePermission())) return;
      await show(title, body);
    } catch {
      log.app.warn('failed to send notification');
      fallback(title, body, { requestWhenUndecided: true });
    }
  }

  // Shown whether or not the window has the focus.
  async function notifyAlways(title, body, infoLine, warning) {
    if (!getNotificationsEnabled()) return;
    try {
      if (!(await ensurePermission())) return;
      await show(title, body);
      if (infoLine) log.app.info(infoLine);
    } catch {
      log.app.warn(warning);
      fallback(title, body, { requestWhenUndecided: false });
    }
  }

  function notifyContactRequest(displayName, peerId) {
    return notifyAlways(
      'Contact Request',
      `${nameOf(displayName, peerId)} wants to add you as a contact`,
      `sent contact request notification for ${String(peerId).slice(0, 8)}`,
      'failed to send contact request notification',
    );
  }

  function notifyContactAccepted(displayName, peerId) {
    return notifyAlways(
      'Contact Request Accepted',
      `${nameOf(displayName, peerId)} accepted your contact request`,
      `sent contact accepted notification for ${String(peerId).slice(0, 8)}`,
      'failed to send contact accepted notification',
    );
  }

  function notifyIncomingCall(name) {
    return notifyAlways('Incoming call', `${name} is calling…`, null, 'failed to send incoming-call notification');
  }

  async function initNotificationPermission() {
    try {
      if ((await commands.notificationIsPermissionGranted()) !== true) await commands.notificationRequestPermission();
    } catch {
      log.app.warn('failed to request notification permission');
      try {
        if (typeof Notification === 'function' && Notification.permission === 'default') Notification.requestPermission();
      } catch {
        /* nothing more to try */
      }
    }
  }

  return {
    getNotificationsEnabled,
    setNotificationsEnabled,
    getBotAutoApprovalEnabled,
    initNotificationPermission,
    notifyMessage,
    notifyContactRequest,
    notifyContactAccepted,
    notifyIncomingCall,
    lastFailure: () => lastFailure,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
