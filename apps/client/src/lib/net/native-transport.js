// The peer transport for web views without WebRTC: connections and call audio
// handed to the native core through its p2p_ and voice_ commands, their
// progress reported back as host events. The session owns one transport
// object; it holds the registry and the one-time listener starts.
import { defaultChannelMaxMessageBytes, utf8ByteLength } from './limits.js';
import { short } from '../platform/log.js';

export const p2pEvents = ['p2p://signal', 'p2p://open', 'p2p://close', 'p2p://message', 'p2p://state'];
export const voiceEvents = ['voice://signal', 'voice://state'];


export class NativePeerConnection {
  constructor(transport, remotePeerId, sendSignal, handlers) {
    this.transport = transport;
    this.remotePeerId = remotePeerId;
    this.createdAt = transport.clock.now();
    this.closeReason = undefined;
    this.sendSignal = sendSignal;
    this.handlers = handlers ?? {};
    this._isOpen = false;
    this._alive = true;
    this._connState = 'new';
    transport.registry.set(remotePeerId, this);
    // A failed start surfaces through createOffer/handleSignal, which wait for it.
    transport.startP2pListeners().catch(() => {});
  }

  get isOpen() {
    return this._isOpen;
  }

  get isAlive() {
    return this._alive;
  }

  get isHealthy() {
    return this._isOpen && this._connState === 'connected';
  }

  get maxMessageSize() {
    return defaultChannelMaxMessageBytes;
  }

  async createOffer() {
    await this.transport.startP2pListeners();
    await this.transport.commands.p2pCreateOffer({ peerId: this.remotePeerId });
  }

  async handleSignal(payload) {
    await this.transport.startP2pListeners();
    await this.transport.commands.p2pHandleSignal({ peerId: this.remotePeerId, payload });
  }

  // Returns whether the text was handed to the native side.
  // `bytes`: as for the data channel's send.
  send(text, bytes = utf8ByteLength(text)) {
    const log = this.transport.log.webrtc;
    if (!this._isOpen) {
      log.debug(`skipping native send to ${short(this.remotePeerId)} — channel not open`);
      return false;
    }
    if (bytes > this.maxMessageSize) {
      log.warn(`refused send to ${short(this.remotePeerId)} — ${bytes} bytes exceed the channel's ${this.maxMessageSize}`);
      return false;
    }
    this.transport.commands.p2pSend({ peerId: this.remotePeerId, data: text }).catch((err) => {
      log.warn(`native send failed to ${short(this.remotePeerId)}:`, err);
    });
    return true;
  }

  close() {
    this._isOpen = false;
    this._alive = false;
    this.transport.forget(this);
    this.transport.commands.p2pClose({ peerId: this.remotePeerId }).catch(() => {});
  }

  // Native events for this connection's peer id.
  onNativeEvent(name, payload) {
    switch (name) {
      case 'p2p://signal':
        this.sendSignal(payload.payload);
        return;
      case 'p2p://open':
        this._isOpen = true;
        this._connState = 'connected';
        try {
          Promise.resolve(this.handlers.onOpen?.()).catch((err) => this.transport.log.webrtc.error('native onOpen error:', err));
        } catch (err) {
          this.transport.log.webrtc.error('native onOpen error:', err);
        }
        return;
      case 'p2p://state':
        this._connState = payload.state;
        return;
      case 'p2p://close':
        this._isOpen = false;
        this._alive = false;
        if (payload.reason) this.closeReason = payload.reason;
        this.transport.forget(this);
        this.handlers.onClose?.(payload.reason);
        return;
      case 'p2p://message':
        this.handlers.onMessage?.(payload.data);
        return;
      default:
    }
  }
}

// commands: the native command door; listen(name, handler) -> unsubscribe (or
// a promise of it), the host's event subscription; handler gets {payload}.
export function createNativeTransport({ commands, listen, clock, log }) {
  const registry = new Map();
  let p2pStart = null;
  let voiceStart = null;
  let sendToPeer = null;
  let onVoiceState = null;

  function subscribeAll(names, handler) {
    return Promise.all(names.map((name) => Promise.resolve(listen(name, (event) => handler(name, event?.payload)))));
  }

  function onP2pEvent(name, payload) {
    const conn = payload && registry.get(payload.peerId);
    if (conn) conn.onNativeEvent(name, payload);
  }

  function onVoiceEvent(name, payload) {
    if (!payload || !sendToPeer) return;
    if (name === 'voice://state') {
      onVoiceState?.(payload.peerId, payload.state);
      return;
    }
    const signal = payload.payload ?? {};
    if (signal.type === 'offer' || signal.type === 'answer') {
      sendToPeer(payload.peerId, { type: 'voice-sdp', sdp: signal.sdp, sdpType: signal.type, v: 3 });
    } else if (signal.type === 'candidate') {
      sendToPeer(payload.peerId, { type: 'voice-ice', candidate: signal.candidate, mid: signal.sdpMid, v: 3 });
    }
  }

  const transport = {
    commands,
    clock,
    log,
    registry,
    startP2pListeners() {
      p2pStart ??= subscribeAll(p2pEvents, onP2pEvent);
      return p2pStart;
    },
    startVoiceListeners() {
      voiceStart ??= subscribeAll(voiceEvents, onVoiceEvent);
      return voiceStart;
    },
    // Removes the registry entry only while it is still this connection.
    forget(conn) {
      if (registry.get(conn.remotePeerId) === conn) registry.delete(conn.remotePeerId);
    },
    createPeerConnection(remotePeerId, sendSignal, handlers) {
      return new NativePeerConnection(transport, remotePeerId, sendSignal, handlers);
    },
    async setIceServerUrls(urls) {
      await Promise.all([
        commands.p2pSetIceServers({ servers: urls }).catch((err) => log.webrtc.warn('p2p_set_ice_servers failed:', err)),
        commands.voiceSetIceServers({ servers: urls }).catch((err) => log.webrtc.warn('voice_set_ice_servers failed:', err)),
      ]);
    },
  };

  transport.nativeVoiceBridge = {
    setVoiceHandlers(send, onState) {
      sendToPeer = send;
      onVoiceState = onState;
    },
    async startNativeVoice(peerId) {
      await transport.startVoiceListeners();
      await commands.voiceStart({ peerId });
    },
    async forwardVoiceSignal(peerId, message) {
      await transport.startVoiceListeners();
      if (message?.type === 'voice-sdp' && typeof message.sdp === 'string') {
        const type = message.sdpType === 'answer' ? 'answer' : 'offer';
        await commands.voiceHandleSignal({ peerId, payload: { type, sdp: message.sdp } });
      } else if (message?.type === 'voice-ice' && typeof message.candidate === 'string') {
        const sdpMid = typeof message.mid === 'string' ? message.mid : '0';
        await commands.voiceHandleSignal({ peerId, payload: { type: 'candidate', candidate: message.candidate, sdpMid } });
      }
    },
    setNativeVoiceMuted(peerId, muted) {
      return commands.voiceSetMuted({ peerId, muted }).then(
        () => {},
        (err) => log.webrtc.warn(`native voice mute failed for ${short(peerId)}:`, err),
      );
    },
    stopNativeVoice(peerId) {
      return commands.voiceStop({ peerId }).then(
        () => {},
        (err) => log.webrtc.warn(`native voice stop failed for ${short(peerId)}:`, err),
      );
    },
  };

  return transport;
}
