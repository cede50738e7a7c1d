// In-memory peer connections for Vitest, with the interface of the web
// view's ones (isOpen, isAlive, isHealthy, transportChecks, createdAt, createOffer,
// handleSignal, send, close, and onOpen/onClose/onMessage reports). An
// offer's "sdp" names the offering connection; the answer pairs the two and
// both channels open. Texts and opens travel as microtasks.
//
// A hub joins the connections of every device of a test: hand each device's
// session `hub.factory(name)` as its createPeerConnection.
import { defaultChannelMaxMessageBytes, utf8ByteLength } from '../lib/net/limits.js';
import { iceTimeoutMs } from '../lib/net/peer-connection.js';

export function createLinkHub({ clock }) {
  const offers = new Map(); // token -> offering connection
  const all = [];
  let next = 1;

  class MemoryPeerConnection {
    constructor(owner, remotePeerId, sendSignal, handlers, role) {
      this.owner = owner;
      this.remotePeerId = remotePeerId;
      this.sendSignal = sendSignal;
      this.handlers = handlers ?? {};
      this.role = role;
      this.createdAt = clock.now();
      this.partner = null;
      this.negotiating = false;
      this.open = false;
      this.closed = false;
      this.ice = 'new';
      this.sent = [];
      // Call audio: the senders on this side, and for every offer this side
      // made how many tracks it carried.
      this.senders = [];
      this.offeredTracks = [];
      this.maxMessageSize = defaultChannelMaxMessageBytes;
      all.push(this);
    }

    get isOpen() {
      return this.open && !this.closed;
    }

    get isAlive() {
      return !this.closed;
    }

    // Bytes "still in the send buffer": a test sets `buffered` to stand for
    // a transfer queued ahead of what is sent now.
    get bufferedAmount() {
      return this.buffered ?? 0;
    }

    get isHealthy() {
      return this.isOpen && this.ice === 'connected';
    }

    // The partner's connectivity checks on the one candidate pair: a count
    // that moves while the partner's side is there and stands once it vanished.
    async transportChecks() {
      if (this.partner && !this.partner.closed) this.checksHeard = (this.checksHeard ?? 0) + 1;
      return { pair: this.checksHeard ?? 0 };
    }

    // An offer from another connection than the partner: a new session.
    isNewSession(payload) {
      return payload?.type === 'offer' && this.partner !== null && offers.get(payload.sdp) !== this.partner;
    }

    async createOffer() {
      if (this.negotiating || this.closed) return;
      this.negotiating = true;
      const token = `mem-${next++}`;
      offers.set(token, this);
      this.offeredTracks.push(this.senders.length);
      this.sendSignal({ type: 'offer', sdp: token });
    }

    async handleSignal(payload) {
      if (this.closed) throw new Error('connection closed');
      if (payload.type === 'offer') {
        const offerer = offers.get(payload.sdp);
        if (!offerer || offerer.closed) throw new Error(`no offer ${payload.sdp}`);
        if (this.negotiating) throw new Error('glare: already negotiating');
        offers.delete(payload.sdp);
        this.negotiating = true;
        this.partner = offerer;
        this.sendSignal({ type: 'answer', sdp: payload.sdp });
        return;
      }
      if (payload.type === 'answer') {
        const answerer = all.find((c) => c.partner === this && !c.closed && !c.open);
        if (!answerer) throw new Error('answer without an answering side');
        this.partner = answerer;
        // No network path between them: nothing opens, and each side's
        // transport gives up when its ICE time-out passes.
        if (hub.noPath) {
          clock.setTimeout(() => {
            for (const side of [answerer, this]) side.lose('ice-timeout');
          }, iceTimeoutMs);
          return;
        }
        queueMicrotask(() => {
          if (this.closed || answerer.closed) return;
          for (const side of [answerer, this]) {
            side.open = true;
            side.ice = 'connected';
          }
          for (const side of [answerer, this]) Promise.resolve(side.handlers.onOpen?.()).catch(() => {});
        });
      }
    }

    send(text) {
      if (!this.isOpen) return false;
      if (utf8ByteLength(text) > this.maxMessageSize) return false;
      if (hub.sendFilter && hub.sendFilter(this, text) === false) return false;
      this.sent.push(text);
      const to = this.partner;
      queueMicrotask(() => {
        if (to.isOpen && !this.closed) to.handlers.onMessage?.(text);
      });
      return true;
    }

    addTrack(track, ...streams) {
      const sender = { track, streams };
      this.senders.push(sender);
      return sender;
    }

    removeTrack(sender) {
      this.senders = this.senders.filter((s) => s !== sender);
    }

    // A new offer with this side's tracks; the answer brings the partner's.
    // Each side then gets a track event per track of the other.
    async renegotiate() {
      if (!this.isOpen) throw new Error('renegotiate on a closed link');
      this.offeredTracks.push(this.senders.length);
      const partner = this.partner;
      queueMicrotask(() => {
        for (const [from, to] of [[this, partner], [partner, this]]) {
          if (to.closed) continue;
          for (const { track, streams } of from.senders) to.handlers.onTrack?.({ track, streams });
        }
      });
    }

    // This side closes: no report here; the other side's channel closes.
    close() {
      if (this.closed) return;
      this.closed = true;
      this.open = false;
      const partner = this.partner;
      if (partner && !partner.closed) queueMicrotask(() => partner.lose());
    }

    // The channel went away under this side: one onClose report.
    lose(reason) {
      if (this.closed) return;
      this.closed = true;
      this.open = false;
      this.handlers.onClose?.(reason);
    }
  }

  function factory(owner) {
    return (remotePeerId, sendSignal, handlers, role) => new MemoryPeerConnection(owner, remotePeerId, sendSignal, handlers, role);
  }

  // The open link from `owner` to `remote` (a connection key), if any.
  function linkOf(owner, remote) {
    return all.find((c) => c.owner === owner && c.remotePeerId === remote && c.isOpen) ?? null;
  }

  const hub = {
    // (connection, text) -> false to refuse the send; a test's hook.
    sendFilter: null,
    // True: offers and answers pass, but no channel ever opens (UDP blocked,
    // no address in common); set back, the next attempt opens.
    noPath: false,
    factory,
    connections: () => all.slice(),
    linkOf,
    // The transport under an open link fails: both ends report a close.
    drop(owner, remote, reason = 'ice-failed') {
      const conn = linkOf(owner, remote);
      if (!conn) return false;
      const partner = conn.partner;
      conn.lose(reason);
      if (partner) partner.lose(reason);
      return true;
    },
    // The window of `owner` is gone without a word: its connections close
    // and their partners are not told, so theirs still read open and take
    // texts that never arrive.
    vanish(owner) {
      for (const conn of all) {
        if (conn.owner !== owner || conn.closed) continue;
        conn.closed = true;
        conn.open = false;
      }
    },
    // ICE of an open link goes "disconnected" (or back), the channel stays.
    setHealthy(owner, remote, healthy) {
      const conn = linkOf(owner, remote);
      for (const side of [conn, conn?.partner]) if (side) side.ice = healthy ? 'connected' : 'disconnected';
    },
  };
  return hub;
}
