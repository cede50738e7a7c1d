// Send side of chat.
import { isSelfKey } from '../net/presence.js';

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
