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

// message -> whether a connection took it ("v" added). To the own peer id it
// goes to every open own-device link.
export function makePeerSender(context, peerId) {
  const { connMgr, wire } = context;
  return (message) => connMgr.sendTo(peerId, wire(message));
}

// Filled by the send side of chat: each does nothing yet.
export async function encryptForPeer(_commands, _peerX25519Keys, _peerId, _text) {}

export function sendChatMessage(_context, _peerId, _text, _replyTo) {}

export function retryMessage(_context, _peerId, _messageId) {}

export function sendReaction(_context, _peerId, _messageId, _emoji) {}

export function sendEditMessage(_context, _peerId, _messageId, _newText) {}

export function deleteMessageForMe(_context, _messageId) {}

export function deleteMessageForEveryone(_context, _peerId, _messageId) {}

export function sendReadReceipts(_context, _peerId) {}

export function flushQueuedMessages(_context, _connectionKey) {}
