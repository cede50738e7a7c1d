// Which contacts the user's other devices are linked to. A contact on two of
// the user's devices is linked to one of them at a time (the one that linked
// first keeps the link); each device tells its own devices which contacts it
// holds a link to, and how they show there ("linked-contacts"). A device
// without the link then shows the contact as it is, does not dial it (its
// offers would only be ignored while the other device's link stands), and
// says where a call or a file to it goes. What the user writes there reaches
// the contact through the device with the link (messaging/carry.js).
import { createStore } from '../platform/store.js';
import { isPublicKeyHex } from './limits.js';
import { isSelfKey } from './presence.js';

export const maxLinkedContacts = 5000;
// Reports go out this long after the last change of this device's links.
export const linkReportDelayMs = 300;

const statuses = new Set(['online', 'away']);

// The session's record of the other devices' reports: own-device key ->
// Map(peer id -> "online" | "away"). A store: readers re-render on change.
export function createOwnDeviceLinks() {
  const reports = new Map();
  const notifier = createStore();

  function report(key, peers) {
    const next = new Map(peers.map((p) => [p.peerId, p.status]));
    const before = reports.get(key);
    if (before && before.size === next.size && Array.from(next).every(([id, s]) => before.get(id) === s)) return;
    reports.set(key, next);
    notifier.notify();
  }

  function forget(key) {
    if (reports.delete(key)) notifier.notify();
  }

  function clear() {
    if (reports.size === 0) return;
    reports.clear();
    notifier.notify();
  }

  // The status the contact has on the own device linked to it, or null.
  function statusElsewhere(peerId) {
    for (const peers of reports.values()) {
      const status = peers.get(peerId);
      if (status) return status;
    }
    return null;
  }

  // The contacts some other own device is linked to, as a new set.
  function linkedElsewhere() {
    const out = new Set();
    for (const peers of reports.values()) for (const id of peers.keys()) out.add(id);
    return out;
  }

  return {
    report,
    forget,
    clear,
    statusElsewhere,
    isLinkedElsewhere: (peerId) => statusElsewhere(peerId) !== null,
    linkedElsewhere,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

// This device's report: every contact key with an open link here, with the
// status its peer last reported (online when none). `statusOf(key)` is the
// presence store's.
export function linkedContactsMessage(connectedKeys, ownPeerId, statusOf) {
  const peers = [];
  for (const key of connectedKeys) {
    if (isSelfKey(key) || key === ownPeerId || !isPublicKeyHex(key)) continue;
    const status = statusOf(key);
    peers.push({ peerId: key, status: statuses.has(status) ? status : 'online' });
    if (peers.length >= maxLinkedContacts) break;
  }
  return { type: 'linked-contacts', peers };
}

function validPeers(value) {
  if (!Array.isArray(value) || value.length > maxLinkedContacts) return null;
  const out = [];
  for (const entry of value) {
    if (!entry || typeof entry !== 'object' || !isPublicKeyHex(entry.peerId) || !statuses.has(entry.status)) continue;
    out.push({ peerId: entry.peerId.toLowerCase(), status: entry.status });
  }
  return out;
}

// "linked-contacts" comes only from an own device.
export function handleLinkedContactsMessage(context, key, message) {
  const { log, metrics, ownLinks } = context.session;
  const peers = validPeers(message.peers);
  if (!isSelfKey(key) || peers === null) {
    log.webrtc.warn(`rejected linked-contacts from ${String(key).slice(0, 8)}`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  const own = context.localPeerId;
  ownLinks.report(key, peers.filter((p) => p.peerId !== own));
}
