// Which conversation a call belongs to, and how the call widgets name the
// other party. A call with an own device ("self:" + device id) belongs to the
// conversation with oneself.
import { attributeSelfKey, describePeer, isSelfKey } from '../net/presence.js';

export function isOwnDeviceCall(call) {
  return typeof call?.peerId === 'string' && isSelfKey(call.peerId);
}

// The peer id of the conversation the call belongs to; null without a call.
export function callPeerOf(call, ownPeerId) {
  if (!call) return null;
  return attributeSelfKey(call.peerId, ownPeerId);
}

// `identity`: the own IdentityInfo or null.
export function callPartyName(call, peerName, identity) {
  return describePeer(call?.peerId ?? '', peerName, identity).name;
}

export function isRingingIncoming(call) {
  return call?.state === 'ringing' && call.direction === 'incoming';
}

// The connection key a call to `key` goes to: for the own peer id without a
// link of its own, the first open own-device link in key order, so calling
// oneself rings one's other device. Null without a connection manager.
export function callTarget(connMgr, key, ownPeerId) {
  if (!connMgr) return null;
  if (key !== ownPeerId || connMgr.get(key)) return key;
  const own = Array.from(connMgr.getConnectedPeerIds()).filter(isSelfKey).sort();
  return own[0] ?? key;
}
