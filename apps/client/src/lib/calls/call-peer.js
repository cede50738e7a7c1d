// Which conversation a call belongs to, and how the call widgets name the
// other party. A call with an own device ("self:" + device id) belongs to the
// conversation with oneself.
const selfKeyPrefix = 'self:';

export function isOwnDeviceCall(call) {
  return typeof call?.peerId === 'string' && call.peerId.startsWith(selfKeyPrefix);
}

// The peer id of the conversation the call belongs to; null without a call.
export function callPeerOf(call, ownPeerId) {
  if (!call) return null;
  return isOwnDeviceCall(call) ? ownPeerId : call.peerId;
}

// `identity`: { display_name } or null.
export function callPartyName(call, peerName, identity) {
  if (isOwnDeviceCall(call)) return `${identity?.display_name || 'You'} (another device)`;
  return peerName;
}

export function isRingingIncoming(call) {
  return call?.state === 'ringing' && call.direction === 'incoming';
}
