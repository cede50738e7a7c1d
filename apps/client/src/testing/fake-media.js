// The page's media objects for the call tests: microphone capture, streams,
// and a peer connection for the voice connection to an agent.
import { vi } from 'vitest';

export class FakeMediaStream {
  constructor(tracks = []) {
    this.tracks = tracks;
  }
  getTracks() {
    return this.tracks.slice();
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio');
  }
}

export function fakeTrack(label = 'mic') {
  return { kind: 'audio', label, enabled: true, stopped: false, stop() { this.stopped = true; } };
}

/**
 * getUserMedia(constraints) -> a stream of one audio track. `refuse(name)`
 * makes the next captures fail with an error of that name; `hold()` keeps
 * the next capture pending until `release()`. `constraints` and `streams`
 * list every capture asked for and made.
 */
export function fakeMediaDevices() {
  const constraints = [];
  const streams = [];
  let refusal = null;
  let held = null;
  const make = () => {
    const stream = new FakeMediaStream([fakeTrack()]);
    streams.push(stream);
    return stream;
  };
  return {
    constraints,
    streams,
    refuse(name) {
      refusal = name;
    },
    hold() {
      let release;
      const gate = new Promise((r) => {
        release = r;
      });
      held = gate;
      return () => release();
    },
    getUserMedia: vi.fn(async (c) => {
      constraints.push(c);
      if (held) {
        const gate = held;
        held = null;
        await gate;
      }
      if (refusal) {
        const err = new Error('capture failed');
        err.name = refusal;
        throw err;
      }
      return make();
    }),
  };
}

// A peer connection that records what is asked of it; `all` holds every one.
export function fakeRtcClass() {
  const all = [];
  class FakeRTCPeerConnection {
    constructor(config) {
      this.config = config;
      this.tracks = [];
      this.remote = null;
      this.candidates = [];
      this.closed = false;
      this.iceConnectionState = 'new';
      all.push(this);
    }
    addTrack(track, stream) {
      this.tracks.push({ track, stream });
      return { track };
    }
    async createOffer() {
      return { type: 'offer', sdp: `v=0 offer with ${this.tracks.length} track(s)` };
    }
    async setLocalDescription(d) {
      this.local = d;
    }
    async setRemoteDescription(d) {
      this.remote = d;
    }
    async addIceCandidate(c) {
      this.candidates.push(c);
    }
    close() {
      this.closed = true;
    }
  }
  FakeRTCPeerConnection.all = all;
  return FakeRTCPeerConnection;
}

// The native voice bridge of a web view without WebRTC, as spies.
export function fakeNativeVoice({ failStart = false } = {}) {
  const voice = {
    handlers: null,
    setVoiceHandlers: vi.fn((send, onState) => {
      voice.handlers = { send, onState };
    }),
    startNativeVoice: vi.fn(async () => {
      if (failStart) throw 'native P2P transport is Linux-only';
    }),
    forwardVoiceSignal: vi.fn(async () => {}),
    setNativeVoiceMuted: vi.fn(async () => {}),
    stopNativeVoice: vi.fn(async () => {}),
  };
  return voice;
}
