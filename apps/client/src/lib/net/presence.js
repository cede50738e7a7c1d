// Local presence from input activity, the presence peers report, and the keys
// of connections to the user's own other devices.
import { createStore } from '../platform/store.js';

export const awayAfterMs = 300000;
export const awayCheckIntervalMs = 30000;
export const maxPeerStatuses = 500;

const passiveEvents = ['mousemove', 'mousedown', 'keydown', 'touchstart', 'scroll'];

// target: the window whose input counts as activity.
export function createActivityTracker({ target, clock, log }) {
  let status = 'online';
  let lastActivity = clock.now();
  let active = false;
  let timer = null;
  const notifier = createStore();

  function noteActivity() {
    lastActivity = clock.now();
    if (status !== 'online') {
      status = 'online';
      notifier.notify();
    }
  }

  function checkAway() {
    if (clock.now() - lastActivity >= awayAfterMs && status === 'online') {
      status = 'away';
      notifier.notify();
      log.webrtc.info('presence: local status → away');
    }
  }

  function startActivityTracking() {
    if (active) return () => {};
    active = true;
    for (const name of passiveEvents) target.addEventListener(name, noteActivity, { passive: true });
    target.addEventListener('focus', noteActivity);
    timer = clock.setInterval(checkAway, awayCheckIntervalMs);
    return () => {
      active = false;
      for (const name of passiveEvents) target.removeEventListener(name, noteActivity, { passive: true });
      target.removeEventListener('focus', noteActivity);
      clock.clearInterval(timer);
      timer = null;
    };
  }

  return {
    startActivityTracking,
    noteActivity,
    checkAway,
    getLocalStatus: () => status,
    subscribeLocalStatus: notifier.subscribe,
  };
}

// What connected peers last reported, who is being dialled, and the two
// capability flags peers report about themselves.
export function createPeerPresenceStore() {
  const statuses = new Map();
  const connecting = new Set();
  const botFlags = new Map();
  const nativeVoiceFlags = new Map();
  const notifier = createStore();

  return {
    setPeerPresence(key, status, isBot, nativeVoice) {
      if (isBot !== undefined) botFlags.set(key, isBot);
      if (nativeVoice !== undefined) nativeVoiceFlags.set(key, nativeVoice);
      if (statuses.get(key) === status) return;
      statuses.set(key, status);
      if (statuses.size > maxPeerStatuses) statuses.delete(statuses.keys().next().value);
      notifier.notify();
    },
    clearPeerPresence(key) {
      if (statuses.delete(key)) notifier.notify();
    },
    markConnecting(peerId) {
      if (connecting.has(peerId)) return;
      connecting.add(peerId);
      notifier.notify();
    },
    clearConnecting(peerId) {
      if (connecting.delete(peerId)) notifier.notify();
    },
    resolvePresence(key, connected) {
      if (connected) return statuses.get(key) ?? 'online';
      return connecting.has(key) ? 'connecting' : 'offline';
    },
    isBotPeer: (key) => botFlags.get(key) === true,
    usesNativeVoice: (key) => nativeVoiceFlags.get(key) === true,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

const SELF = 'self:';

export function toSelfKey(deviceId) {
  return SELF + deviceId;
}

export function isSelfKey(key) {
  return typeof key === 'string' && key.startsWith(SELF);
}

export function deviceIdOfSelfKey(key) {
  return key.slice(SELF.length);
}

// Traffic on an own-device connection belongs to the own identity.
export function attributeSelfKey(key, ownPeerId) {
  return isSelfKey(key) ? ownPeerId : key;
}

// identity: { public_key, display_name } or null.
export function describePeer(key, name, identity) {
  if (isSelfKey(key) && identity) {
    return { name: `${identity.display_name || 'You'} (another device)`, avatarKey: identity.public_key };
  }
  return { name, avatarKey: identity ? attributeSelfKey(key, identity.public_key) : key };
}

// Of two own devices the lower id offers; equal ids never do.
export function offersToDevice(ownDeviceId, otherDeviceId) {
  return ownDeviceId < otherDeviceId;
}

export function diffDeviceRoster(currentRoster, deviceIds, ownDeviceId) {
  const roster = new Set();
  for (const id of deviceIds) if (id && id !== ownDeviceId) roster.add(id);
  const added = Array.from(roster).filter((id) => !currentRoster.has(id));
  const removed = Array.from(currentRoster).filter((id) => !roster.has(id));
  return { roster, added, removed };
}
