// Who is typing to us, each entry expiring on its own, and the indicator we
// send while the user types.
import { relayToOwnDevices } from './peer-sender.js';

export const typingTimeoutMs = 3000;

export class TypingManager {
  // onChanged(set) gets a copy of the typing peers after every change.
  constructor(onChanged, { timeoutMs = typingTimeoutMs, clock }) {
    this.typingPeers = new Set();
    this.timers = new Map();
    this.onChanged = onChanged;
    this.timeoutMs = timeoutMs;
    this.clock = clock;
  }

  getTypingPeers() {
    return new Set(this.typingPeers);
  }

  handleTyping(peerId, isTyping) {
    this.cancelTimer(peerId);
    if (isTyping) {
      this.typingPeers.add(peerId);
      this.timers.set(
        peerId,
        this.clock.setTimeout(() => {
          this.typingPeers.delete(peerId);
          this.timers.delete(peerId);
          this.onChanged(this.getTypingPeers());
        }, this.timeoutMs),
      );
    } else {
      this.typingPeers.delete(peerId);
    }
    this.onChanged(this.getTypingPeers());
  }

  clearPeer(peerId) {
    this.cancelTimer(peerId);
    if (this.typingPeers.delete(peerId)) this.onChanged(this.getTypingPeers());
  }

  destroy() {
    for (const timer of this.timers.values()) this.clock.clearTimeout(timer);
    this.timers.clear();
    this.typingPeers.clear();
  }

  cancelTimer(peerId) {
    const timer = this.timers.get(peerId);
    if (timer !== undefined) this.clock.clearTimeout(timer);
    this.timers.delete(peerId);
  }
}

// "typing" from a peer (own devices count as the own peer id).
export function handleTypingMessage(context, peer, message) {
  if (typeof message.isTyping === 'boolean') context.typingMgr.handleTyping(peer, message.isTyping);
}

// context: a SendContext. To the own peer id (the manager's local peer id)
// the indicator goes to every open own-device link; to anyone else only over
// an open link; never queued. While a chat to the peer is being sealed, the
// indicator waits for it and follows it on the link: the end of typing that
// comes with a message reaches the peer after the message, which ends the
// typing line there itself, so that the peer takes both in one change.
export function sendTypingIndicator(context, peerId, isTyping) {
  const underWay = context.chatsUnderWay?.get(peerId);
  if (underWay) {
    underWay.then(() => sendTypingIndicator({ ...context, chatsUnderWay: null }, peerId, isTyping));
    return;
  }
  const message = { type: 'typing', isTyping };
  if (peerId && peerId === context.connMgr.localPeerId) {
    relayToOwnDevices(context, message);
    return;
  }
  const conn = context.connMgr.get(peerId);
  if (conn?.isOpen) conn.send(context.wire(message));
}
