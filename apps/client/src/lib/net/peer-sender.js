// What sends a message to one peer on its open links: the relay to the
// user's own devices and the per-peer sender that deletions and the delete
// outbox use. Every operation takes a SendContext (net/contexts.js).
import { isSelfKey } from './presence.js';

// Sends the message on every open own-device link. True when at least one
// link took it.
export function relayToOwnDevices(context, message) {
  const { connMgr, wire } = context;
  const text = wire(message);
  let sent = false;
  for (const key of connMgr.getConnectedPeerIds()) {
    if (!isSelfKey(key)) continue;
    const conn = connMgr.get(key);
    if (!conn?.isOpen) continue;
    try {
      if (conn.send(text) !== false) sent = true;
    } catch (err) {
      context.session.log.webrtc.warn('failed to relay to self-device', err);
    }
  }
  return sent;
}

// For a contact this device has no proven link to: the message goes to the
// own devices inside a "contact-relay", and the one linked to the contact
// sends it on (messaging/carry.js). True when an own-device link took it.
export function relayForContact(context, peerId, message) {
  return relayToOwnDevices(context, { type: 'contact-relay', peerId, message });
}

// message -> whether a link took it; for deletions and the delete outbox.
// For the own peer id: every open own-device link. A peer whose key warning
// stands, or whose link has not proved who is on it, takes nothing, so its
// deletions wait in the outbox.
export function makePeerSender(context, peerId) {
  return (message) => {
    if (peerId === context.identityRef?.current?.public_key) return relayToOwnDevices(context, message);
    if (context.isKeyHeld(peerId) || !context.isLinkProven(peerId)) return false;
    return context.connMgr.sendTo(peerId, context.wire(message));
  };
}
