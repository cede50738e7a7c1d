// Who a call may be with, how its other party is named, and which calls
// take the agent voice connection: free functions over the session's stores.
import { attributeSelfKey, isSelfKey } from '../net/presence.js';
import { isOwnedAgent } from '../net/agent-claims.js';

// An own device or an accepted contact.
export function mayCall(session, key) {
  return isSelfKey(key) || session.contacts.getContact(key)?.status === 'accepted';
}

// Only an owned agent's own report moves its calls off the data connection.
export function isFlagged(session, key) {
  if (!isOwnedAgent(session.storage, key)) return false;
  return session.presence.isBotPeer(key) || session.presence.usesNativeVoice(key);
}

// `own`: the own IdentityInfo or null.
export function callerName(session, own, key) {
  if (isSelfKey(key)) return `${own?.display_name || 'You'} (another device)`;
  const { peerNames, contacts } = session;
  return peerNames.lookupPeerName(key) || contacts.getContact(key)?.displayName || peerNames.displayNameOf(key);
}

// The call-event record `call` leaves, in the conversation it belongs to;
// none without the own identity, and none at an own device that was called.
export function recordCall(session, own, call, { event, direction, timed = false }) {
  if (!own || !call) return;
  if (call.direction === 'incoming' && isSelfKey(call.peerId)) return;
  const durationMs = timed && call.startedAt != null ? session.clock.now() - call.startedAt : null;
  const message = session.createCallEventMessage(
    own.public_key,
    own.display_name ?? '',
    attributeSelfKey(call.peerId, own.public_key),
    call.mediaType,
    event,
    direction,
    durationMs,
  );
  session.messageStore.addMessage(message);
}
