// One link to one remote party over the web view's WebRTC: the data channel
// "data" for peer messages, tracks for call audio, signalling relayed through
// the discovery node by the sendSignal function given at creation.
import { toNativeIceUrls } from './discovery-client.js';
import { defaultChannelMaxMessageBytes, utf8ByteLength } from './limits.js';
import { short } from '../platform/log.js';

export const iceTimeoutMs = 30000;
export const maxIceRestarts = 2;

// Which side of the connection's first offer this one is. Only the offering
// side restarts ICE; the answering side answers its restart offers, so two
// restart offers never cross.
export const OFFERER = 'offerer';
export const ANSWERER = 'answerer';

// What names one peer connection's session in its descriptions: the origin
// line's session id and the DTLS fingerprints. A new peer connection (the
// remote party restarted, or made a new one) brings new ones; an ICE restart
// or a renegotiation for call audio keeps both, though an ICE restart brings
// new ICE credentials.
export function sdpSessionOf(sdp) {
  const text = String(sdp ?? '');
  const origin = /^o=\S+ (\S+) /m.exec(text)?.[1] ?? '';
  // Each media section repeats the fingerprint: a renegotiation that adds
  // call audio lists it once more, and is still the same session.
  const fingerprints = new Set(Array.from(text.matchAll(/^a=fingerprint:(.+)$/gm), (m) => m[1].trim().toLowerCase()));
  return `${origin} ${Array.from(fingerprints).sort().join(' ')}`;
}


export class WebRtcPeerConnection {
  // options: { role, RTCPeerConnection, iceServers, clock, log }
  constructor(remotePeerId, sendSignal, handlers, options) {
    const { role = ANSWERER, RTCPeerConnection, iceServers = [], clock, log } = options;
    this.remotePeerId = remotePeerId;
    this.sendSignal = sendSignal;
    this.handlers = handlers ?? {};
    this.role = role;
    this.clock = clock;
    this.log = log.webrtc;
    this.createdAt = clock.now();
    this.closeReason = undefined;
    this.dataChannel = null;
    this.iceTimer = null;
    this.iceRestartCount = 0;
    // Cleared for a link whose remote party may have started a new session
    // meanwhile (it left the node and the link was kept): a restart offer
    // would reach only that new session, which answers it on a fresh
    // connection that can never take up this link's DTLS, and both sides
    // would hold a link that looks alive and carries nothing. Such a link
    // closes when its ICE is lost.
    this.restartsIce = true;
    this.remoteDescriptionSet = false;
    this.pendingRemoteCandidates = [];
    // Set as soon as an offer is made or a remote one taken, before the
    // descriptions land, so a second createOffer cannot slip in between.
    this.negotiationStarted = false;
    this.closed = false;
    // The limits of the waits for the send buffer to drain (waitForBuffered).
    this.bufferWaits = new Set();

    try {
      this.pc = iceServers.length > 0 ? new RTCPeerConnection({ iceServers }) : new RTCPeerConnection();
    } catch {
      this.log.warn('RTCPeerConnection rejected ICE config; retrying without ICE servers');
      this.pc = new RTCPeerConnection();
    }
    const pc = this.pc;
    pc.onicecandidate = (event) => {
      const c = event.candidate;
      if (!c || !c.candidate) return;
      this.sendSignal({ type: 'ice-candidate', candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
    };
    pc.oniceconnectionstatechange = () => this.onIceState(pc.iceConnectionState);
    pc.ondatachannel = (event) => this.setupDataChannel(event.channel);
    pc.ontrack = (event) => this.handlers.onTrack?.(event);
  }

  get isOpen() {
    return this.dataChannel?.readyState === 'open';
  }

  get isAlive() {
    if (this.closed) return false;
    const state = this.pc.connectionState;
    return state !== 'closed' && state !== 'failed';
  }

  get isHealthy() {
    const ice = this.pc.iceConnectionState;
    return this.isOpen && (ice === 'connected' || ice === 'completed');
  }

  // What one message may carry on this channel, in UTF-8 bytes.
  get maxMessageSize() {
    const max = this.pc.sctp?.maxMessageSize;
    return typeof max === 'number' && Number.isFinite(max) && max > 0 ? max : defaultChannelMaxMessageBytes;
  }

  // True for an offer of another session than the remote description this
  // connection holds; false before it holds one.
  isNewSession(payload) {
    const current = this.pc.remoteDescription?.sdp;
    if (payload?.type !== 'offer' || !current) return false;
    return sdpSessionOf(payload.sdp) !== sdpSessionOf(current);
  }

  async createOffer() {
    if (this.negotiationStarted || this.pc.localDescription || this.pc.remoteDescription) {
      this.log.debug(`createOffer ignored for ${short(this.remotePeerId)} — already negotiating`);
      return;
    }
    this.negotiationStarted = true;
    this.setupDataChannel(this.pc.createDataChannel('data', { ordered: true }));
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    this.sendSignal({ type: 'offer', sdp: offer.sdp ?? '' });
    this.startIceTimer();
  }

  async handleSignal(payload) {
    switch (payload?.type) {
      case 'offer': {
        this.negotiationStarted = true;
        await this.pc.setRemoteDescription({ type: 'offer', sdp: payload.sdp });
        this.remoteDescriptionSet = true;
        this.flushPendingRemoteCandidates();
        const answer = await this.pc.createAnswer();
        await this.pc.setLocalDescription(answer);
        this.sendSignal({ type: 'answer', sdp: answer.sdp ?? '' });
        this.startIceTimer();
        return;
      }
      case 'answer':
        await this.pc.setRemoteDescription({ type: 'answer', sdp: payload.sdp });
        this.remoteDescriptionSet = true;
        this.flushPendingRemoteCandidates();
        return;
      case 'ice-candidate': {
        const candidate = { candidate: payload.candidate, sdpMid: payload.sdpMid, sdpMLineIndex: payload.sdpMLineIndex };
        if (!this.remoteDescriptionSet) {
          this.pendingRemoteCandidates.push(candidate);
          this.log.debug(`queued ICE candidate until remote description for ${short(this.remotePeerId)}`);
          return;
        }
        await this.pc.addIceCandidate(candidate);
        return;
      }
      default:
    }
  }

  flushPendingRemoteCandidates() {
    if (!this.remoteDescriptionSet || this.pendingRemoteCandidates.length === 0) return;
    const queued = this.pendingRemoteCandidates;
    this.pendingRemoteCandidates = [];
    this.log.debug(`flushing ${queued.length} queued ICE candidate(s) for ${short(this.remotePeerId)}`);
    for (const candidate of queued) {
      this.pc.addIceCandidate(candidate).catch((err) => {
        this.log.warn(`flush addIceCandidate failed for ${short(this.remotePeerId)}:`, err);
      });
    }
  }

  setupDataChannel(channel) {
    this.dataChannel = channel;
    channel.onopen = () => {
      this.clearIceTimer();
      try {
        Promise.resolve(this.handlers.onOpen?.()).catch((err) => this.log.error('onOpen error:', err));
      } catch (err) {
        this.log.error('onOpen error:', err);
      }
    };
    // The channel is the link: once it has closed, the peer connection under
    // it goes too, or it would keep ICE alive and send restart offers to the
    // peer's next connection. One report, after the teardown.
    channel.onclose = () => this.closeWithReason(this.closeReason);
    channel.onerror = (event) => {
      this.log.warn(`data channel error for ${short(this.remotePeerId)}:`, event?.error ?? event);
      if (!this.closeReason) this.closeReason = 'data-channel-error';
    };
    channel.onmessage = (event) => this.handlers.onMessage?.(event.data);
  }

  // Bytes handed to the channel and not sent yet.
  get bufferedAmount() {
    return this.dataChannel?.bufferedAmount ?? 0;
  }

  // What the remote party's transport has been heard saying: per candidate
  // pair, the connectivity checks it sent and answered. Every WebRTC stack
  // keeps those up (ICE consent) whether or not its peer messages answer a
  // probe; a party that is gone makes no pair's count move. Null when the
  // stats cannot be read.
  async transportChecks() {
    try {
      const stats = await this.pc.getStats();
      const checks = {};
      stats.forEach((s) => {
        if (s.type === 'candidate-pair') checks[s.id] = (s.requestsReceived ?? 0) + (s.responsesReceived ?? 0);
      });
      return checks;
    } catch {
      return null;
    }
  }

  // Resolves true once at most `limit` bytes are queued on the channel,
  // false when it is not open or closes first. The channel has one
  // threshold for all waits: the lowest limit among them, so that a wait
  // with a lower limit (a preview stream beside a transfer) still gets the
  // event it needs; one with a higher limit then wakes with it.
  waitForBuffered(limit) {
    const channel = this.dataChannel;
    if (channel?.readyState !== 'open') return Promise.resolve(false);
    if (channel.bufferedAmount <= limit) return Promise.resolve(true);
    return new Promise((resolve) => {
      const wait = { limit };
      const done = (drained) => {
        this.bufferWaits.delete(wait);
        channel.removeEventListener('bufferedamountlow', onLow);
        channel.removeEventListener('close', onClose);
        resolve(drained);
      };
      const onLow = () => {
        if (channel.bufferedAmount <= limit) done(true);
      };
      const onClose = () => done(false);
      this.bufferWaits.add(wait);
      channel.bufferedAmountLowThreshold = Math.min(...Array.from(this.bufferWaits, (w) => w.limit));
      channel.addEventListener('bufferedamountlow', onLow);
      channel.addEventListener('close', onClose);
    });
  }

  // Returns whether the text went onto the channel. `bytes`: its UTF-8
  // length, where the caller has counted it already.
  send(text, bytes = utf8ByteLength(text)) {
    const channel = this.dataChannel;
    if (channel?.readyState !== 'open') {
      this.log.warn(`send failed to ${short(this.remotePeerId)} — data channel state: ${channel ? channel.readyState : 'null'}`);
      return false;
    }
    const max = this.maxMessageSize;
    if (bytes > max) {
      this.log.warn(`refused send to ${short(this.remotePeerId)} — ${bytes} bytes exceed the channel's ${max}`);
      return false;
    }
    try {
      channel.send(text);
      return true;
    } catch (err) {
      this.log.warn(`send threw for ${short(this.remotePeerId)}:`, err);
      return false;
    }
  }

  onIceState(state) {
    if (state === 'connected' || state === 'completed') {
      this.clearIceTimer();
      this.iceRestartCount = 0;
      this.closeReason = undefined;
    } else if (state === 'disconnected' || state === 'failed') {
      if (!this.restartsIce) {
        this.log.info(`ICE ${state} for ${short(this.remotePeerId)} — its party may have restarted: closing`);
        this.closeWithReason('ice-failed');
      } else if (this.role === OFFERER) this.attemptIceRestart();
      else this.log.debug(`ICE ${state} for ${short(this.remotePeerId)} — waiting for the offering side to restart`);
    }
  }

  async attemptIceRestart() {
    if (this.iceRestartCount >= maxIceRestarts) {
      this.log.warn(`ICE restart exhausted for ${short(this.remotePeerId)} — closing`);
      this.closeWithReason('ice-failed');
      return;
    }
    this.iceRestartCount += 1;
    this.log.info(`ICE restart attempt ${this.iceRestartCount}/${maxIceRestarts} for ${short(this.remotePeerId)}`);
    try {
      const offer = await this.pc.createOffer({ iceRestart: true });
      await this.pc.setLocalDescription(offer);
      if (this.closed) return;
      this.sendSignal({ type: 'offer', sdp: this.pc.localDescription?.sdp ?? '' });
      this.startIceTimer();
    } catch (err) {
      if (this.closed) return;
      this.log.warn(`ICE restart failed for ${short(this.remotePeerId)}:`, err);
      this.closeWithReason('ice-failed');
    }
  }

  startIceTimer() {
    this.clearIceTimer();
    if (this.closed) return;
    this.iceTimer = this.clock.setTimeout(() => {
      this.iceTimer = null;
      if (this.isOpen) return;
      this.log.warn(`ICE timeout for ${short(this.remotePeerId)} — closing`);
      this.closeWithReason('ice-timeout');
    }, iceTimeoutMs);
  }

  clearIceTimer() {
    if (this.iceTimer) this.clock.clearTimeout(this.iceTimer);
    this.iceTimer = null;
  }

  // Call audio only: tracks travel on this connection, renegotiated by hand.
  addTrack(track, ...streams) {
    return this.pc.addTrack(track, ...streams);
  }

  removeTrack(sender) {
    this.pc.removeTrack(sender);
  }

  async renegotiate() {
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    this.sendSignal({ type: 'offer', sdp: offer.sdp ?? '' });
  }

  detachHandlers() {
    const channel = this.dataChannel;
    if (channel) {
      channel.onopen = null;
      channel.onclose = null;
      channel.onerror = null;
      channel.onmessage = null;
    }
    const pc = this.pc;
    pc.onicecandidate = null;
    pc.ontrack = null;
    pc.ondatachannel = null;
    pc.oniceconnectionstatechange = null;
    pc.onnegotiationneeded = null;
  }

  // Tears everything down without reporting to onClose.
  close() {
    this.clearIceTimer();
    this.remoteDescriptionSet = false;
    this.pendingRemoteCandidates = [];
    this.detachHandlers();
    if (this.closed) return;
    this.closed = true;
    this.dataChannel?.close();
    this.pc.close();
  }

  closeWithReason(reason) {
    if (this.closed) return;
    this.closeReason = reason;
    this.clearIceTimer();
    this.close();
    this.handlers.onClose?.(reason);
  }
}

// The ICE servers a node named; none until then (nothing is built in).
// nativeTransport is given only when peer links run natively: then every list
// also goes to the native side as plain URLs.
export function createIceServerStore({ log, nativeTransport = null }) {
  let servers = [];
  return {
    applyIceServers(list) {
      servers = list;
      log.webrtc.info(`ICE servers updated: ${list.length} server(s)`);
      if (nativeTransport) nativeTransport.setIceServerUrls(toNativeIceUrls(list));
    },
    getIceServers() {
      return servers;
    },
  };
}

// Without RTCPeerConnection (a web view without WebRTC) links go through the
// native transport.
export function createPeerConnectionFactory({ RTCPeerConnection, nativeTransport, iceServerStore, clock, log }) {
  const usesNativeTransport = typeof RTCPeerConnection !== 'function';
  function createPeerConnection(remotePeerId, sendSignal, handlers, role = ANSWERER) {
    if (usesNativeTransport) return nativeTransport.createPeerConnection(remotePeerId, sendSignal, handlers);
    return new WebRtcPeerConnection(remotePeerId, sendSignal, handlers, {
      role,
      RTCPeerConnection,
      iceServers: iceServerStore.getIceServers(),
      clock,
      log,
    });
  }
  return { createPeerConnection, usesNativeTransport };
}
