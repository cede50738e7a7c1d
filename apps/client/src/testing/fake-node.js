// In-memory discovery nodes for Vitest, spoken to by the real DiscoveryClient
// through the `WebSocket` class of a fake net: register and challenge,
// connect-to-peer answered with connect-result, signals and contact requests
// relayed to the target's devices, "self-devices" to every device of an
// identity when one comes or goes, and a ping every 30 s. Frames travel as
// microtasks, so fake timers need no advancing for them.

const CONNECTING = 0;
const OPEN = 1;
const CLOSED = 3;

export const pingIntervalMs = 30000;

function randomHex(bytes) {
  let out = '';
  for (let i = 0; i < bytes; i += 1) out += Math.floor(Math.random() * 256).toString(16).padStart(2, '0');
  return out;
}

/**
 * A net of nodes by URL. `WebSocket` is the class to hand to the sessions;
 * a URL with no node behind it fails like a refused connection.
 * clock: { setInterval, clearInterval } for the pings.
 */
export function createFakeNet({ clock }) {
  const nodes = new Map();

  class FakeWebSocket {
    constructor(url) {
      this.url = url;
      this.readyState = CONNECTING;
      this.onopen = null;
      this.onmessage = null;
      this.onclose = null;
      this.onerror = null;
      this.node = nodes.get(url) ?? null;
      queueMicrotask(() => {
        if (this.readyState !== CONNECTING) return;
        if (!this.node?.accepting) {
          this.node = null;
          this.serverClose(1006, '');
          return;
        }
        this.readyState = OPEN;
        this.node.accept(this);
        this.onopen?.({});
      });
    }

    send(text) {
      if (this.readyState !== OPEN) throw new Error('socket not open');
      queueMicrotask(() => this.node?.receive(this, text));
    }

    close() {
      if (this.readyState === CLOSED) return;
      this.readyState = CLOSED;
      const node = this.node;
      this.node = null;
      node?.gone(this);
      queueMicrotask(() => this.onclose?.({ code: 1000, reason: '', wasClean: true }));
    }

    // The node's end closes.
    serverClose(code, reason) {
      if (this.readyState === CLOSED) return;
      this.readyState = CLOSED;
      this.node = null;
      queueMicrotask(() => this.onclose?.({ code, reason, wasClean: code === 1000 }));
    }

    // A frame from the node.
    deliver(message) {
      if (this.readyState !== OPEN) return;
      const data = typeof message === 'string' ? message : JSON.stringify(message);
      queueMicrotask(() => {
        if (this.readyState === OPEN) this.onmessage?.({ data });
      });
    }
  }

  function addNode(url, options = {}) {
    const node = createFakeNode(url, { clock, ...options });
    nodes.set(url, node);
    return node;
  }

  return { WebSocket: FakeWebSocket, addNode, node: (url) => nodes.get(url) };
}

/**
 * One node. options.verify(peerId, nonce, signature) -> bool|promise decides
 * the challenge (every answer passes without it). Controls: `stop()`
 * (every socket closes, new ones are refused), `resume()`, `inject(peerId,
 * message)`, `closePeer(peerId)`, `frames` (everything received, as
 * {from, at, message}), `peers()` (registered peer ids).
 */
export function createFakeNode(url, { clock, verify = null }) {
  const sessions = new Set();
  const frames = [];
  let ping = null;

  const registered = () => Array.from(sessions).filter((s) => s.registered);
  const devicesOf = (peerId) => registered().filter((s) => s.peerId === peerId);

  function send(s, message) {
    s.socket.deliver(message);
  }

  function sendSelfDevices(to) {
    send(to, { type: 'self-devices', deviceIds: devicesOf(to.peerId).filter((d) => d !== to).map((d) => d.deviceId) });
  }

  function announceDevices(peerId) {
    for (const d of devicesOf(peerId)) sendSelfDevices(d);
  }

  function relaySignal(s, m) {
    let dest = null;
    const targets = devicesOf(m.targetPeerId).filter((d) => d !== s);
    if (m.targetDeviceId) dest = targets.find((d) => d.deviceId === m.targetDeviceId) ?? null;
    else {
      const pinned = s.routes.get(m.targetPeerId);
      dest = targets.find((d) => d.deviceId === pinned) ?? targets[targets.length - 1] ?? null;
    }
    if (!dest) return;
    s.routes.set(m.targetPeerId, dest.deviceId);
    dest.routes.set(s.peerId, s.deviceId);
    send(dest, { type: 'signal', fromPeerId: s.peerId, fromDeviceId: s.deviceId, payload: m.payload });
  }

  async function receive(socket, text) {
    const s = Array.from(sessions).find((x) => x.socket === socket);
    if (!s) return;
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    frames.push({ from: s.peerId, at: clock.now(), message: m });
    switch (m.type) {
      case 'register':
        s.peerId = m.peerId;
        s.deviceId = m.deviceId;
        s.displayName = m.displayName;
        s.nonce = randomHex(32);
        send(s, { type: 'challenge', nonce: s.nonce });
        return;
      case 'challenge-response': {
        const ok = !verify || (await verify(s.peerId, s.nonce, m.signature));
        if (!ok) {
          send(s, { type: 'error', message: 'challenge verification failed' });
          drop(s);
          return;
        }
        const before = devicesOf(s.peerId).length;
        s.registered = true;
        if (devicesOf(s.peerId).length !== before) announceDevices(s.peerId);
        return;
      }
      case 'connect-to-peer': {
        if (!s.registered) return;
        const online = devicesOf(m.targetPeerId).some((d) => d !== s);
        send(s, { type: 'connect-result', targetPeerId: m.targetPeerId, connected: online, ...(online ? {} : { reason: 'offline' }) });
        return;
      }
      case 'signal':
        if (s.registered) relaySignal(s, m);
        return;
      case 'contact-request':
        if (!s.registered) return;
        for (const d of devicesOf(m.targetPeerId)) {
          if (d !== s) send(d, { type: 'contact-request', fromPeerId: s.peerId, displayName: m.displayName });
        }
        return;
      default:
    }
  }

  function gone(socket) {
    const s = Array.from(sessions).find((x) => x.socket === socket);
    if (!s) return;
    sessions.delete(s);
    if (s.registered) announceDevices(s.peerId);
  }

  function drop(s) {
    sessions.delete(s);
    s.socket.serverClose(1008, 'closed by node');
    if (s.registered) announceDevices(s.peerId);
  }

  const node = {
    url,
    accepting: true,
    frames,
    accept(socket) {
      sessions.add({ socket, peerId: null, deviceId: null, registered: false, routes: new Map() });
      if (!ping) {
        ping = clock.setInterval(() => {
          for (const s of sessions) send(s, { type: 'ping' });
        }, pingIntervalMs);
      }
    },
    receive,
    gone,
    peers: () => Array.from(new Set(registered().map((s) => s.peerId))),
    inject(peerId, message) {
      for (const s of devicesOf(peerId)) send(s, message);
    },
    closePeer(peerId) {
      for (const s of devicesOf(peerId)) drop(s);
    },
    stop() {
      node.accepting = false;
      for (const s of Array.from(sessions)) drop(s);
      clock.clearInterval(ping);
      ping = null;
    },
    resume() {
      node.accepting = true;
    },
    // Frames of one type the node received, oldest first.
    received: (type) => frames.filter((f) => f.message.type === type),
  };
  return node;
}
