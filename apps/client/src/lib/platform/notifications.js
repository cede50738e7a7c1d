// Desktop notifications through the host's notification plugin (D-Bus on
// Linux). The web view's own Notification interface is only the fallback when
// a plugin call throws: in this host it is not wired to the desktop.
import { invoke } from '../native/invoke.js';
import { log } from './log.js';
import { readKey, writeKey } from './storage.js';

export const NOTIFICATIONS_KEY = 'tarnwick:notifications';
export const BOT_AUTO_APPROVE_KEY = 'tarnwick:bot-auto-approve';

export function getNotificationsEnabled() {
  return readKey(NOTIFICATIONS_KEY) !== 'false';
}

export function setNotificationsEnabled(on) {
  writeKey(NOTIFICATIONS_KEY, on ? 'true' : 'false');
}

export function getBotAutoApprovalEnabled() {
  return readKey(BOT_AUTO_APPROVE_KEY) === 'true';
}

function webNotification() {
  return typeof globalThis.Notification === 'function' ? globalThis.Notification : null;
}

function windowFocused() {
  return typeof document !== 'undefined' && typeof document.hasFocus === 'function' && document.hasFocus();
}

async function permissionGranted() {
  return (await invoke('plugin:notification|is_permission_granted', {})) === true;
}

async function requestPermission() {
  return invoke('plugin:notification|request_permission', {});
}

async function show(title, body) {
  await invoke('plugin:notification|notify', { options: { title, body } });
}

async function ensurePermission() {
  if (await permissionGranted()) return true;
  return (await requestPermission()) === 'granted';
}

// After a plugin failure: the web view's interface, as far as it allows.
function fallback(title, body, { requestWhenUndecided }) {
  const N = webNotification();
  if (!N) return;
  try {
    if (N.permission === 'default') {
      if (requestWhenUndecided) N.requestPermission();
      return;
    }
    if (N.permission === 'granted') new N(title, { body });
  } catch {
    /* nothing more to try */
  }
}

export async function notifyMessage(title, body) {
  if (!getNotificationsEnabled() || windowFocused()) return;
  try {
    if (!(await ensurePermission())) return;
    await show(title, body);
  } catch {
    log.app.warn('failed to send notification');
    fallback(title, body, { requestWhenUndecided: true });
  }
}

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

function nameOf(displayName, peerId) {
  return displayName || String(peerId ?? '').slice(0, 8);
}

export function notifyContactRequest(displayName, peerId) {
  return notifyAlways(
    'Contact Request',
    `${nameOf(displayName, peerId)} wants to add you as a contact`,
    `sent contact request notification for ${String(peerId).slice(0, 8)}`,
    'failed to send contact request notification',
  );
}

export function notifyContactAccepted(displayName, peerId) {
  return notifyAlways(
    'Contact Request Accepted',
    `${nameOf(displayName, peerId)} accepted your contact request`,
    `sent contact accepted notification for ${String(peerId).slice(0, 8)}`,
    'failed to send contact accepted notification',
  );
}

export function notifyIncomingCall(name) {
  return notifyAlways('Incoming call', `${name} is calling…`, null, 'failed to send incoming-call notification');
}

export async function initNotificationPermission() {
  try {
    if (!(await permissionGranted())) await requestPermission();
  } catch {
    log.app.warn('failed to request notification permission');
    const N = webNotification();
    try {
      if (N && N.permission === 'default') N.requestPermission();
    } catch {
      /* nothing more to try */
    }
  }
}
