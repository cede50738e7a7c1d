// One WebSocket to one discovery node at a time: registration, heartbeat,
// reconnection across the node list, and the checks on everything the node
// sends (the node is outside input like any peer).
import { discoveryProtocolVersion, heartbeatGraceMs, heartbeatIntervalMs } from '../platform/constants.js';
import { short } from '../platform/log.js';

export const maxFrameChars = 65536;
export const heartbeatTimeoutMs = heartbeatIntervalMs + heartbeatGraceMs;
// A node that opens the socket but never lets us answer a challenge (none
// sent, or one we cannot sign) is left after this long.
export const registrationTimeoutMs = 10000;
export const reconnectBaseMs = 1000;
export const reconnectCapMs = 30000;
export const maxConnectRequests = 8;
export const connectWindowMs = 60000;
export const maxTopologyEntries = 5000;
// The node lists the identity's other devices: a person has a few. Each is
// a device id, which every installation makes as a random UUID.
export const maxSelfDevices = 16;

const OPEN = 1;

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v) => typeof v === 'string';
const isIntegerOrNull = (v) => v === null || Number.isInteger(v);
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const isDeviceId = (v) => isText(v) && uuid.test(v);

export function isGeoLocation(v) {
  return isObject(v) && typeof v.lat === 'number' && typeof v.lng === 'number';
}

const isGeoOrNull = (v) => v === null || isGeoLocation(v);

export function isSignalPayload(p) {
  if (!isObject(p)) return false;
  switch (p.type) {
    case 'offer':
    case 'answer':
      return isText(p.sdp);
    case 'ice-candidate':
      return isText(p.candidate) && 'sdpMid' in p && (p.sdpMid === null || isText(p.sdpMid))
        && 'sdpMLineIndex' in p && isIntegerOrNull(p.sdpMLineIndex);
    case 'reconnect-request':
      return true;
    default:
      return false;
  }
}

function isTopologyServer(s) {
  return isObject(s) && isText(s.url) && typeof s.peerCount === 'number' && 'geo' in s && isGeoOrNull(s.geo)
    && (!('version' in s) || isText(s.version));
}

function isTopologyPeer(p) {
  return isObject(p) && isText(p.peerId) && isText(p.displayName) && isText(p.fingerprint) && isText(p.serverUrl)
    && 'geo' in p && isGeoOrNull(p.geo);
}

export function isNetworkTopology(t) {
  return isObject(t)
    && Array.isArray(t.servers) && t.servers.length <= maxTopologyEntries && t.servers.every(isTopologyServer)
    && Array.isArray(t.peers) && t.peers.length <= maxTopologyEntries && t.peers.every(isTopologyPeer);
}

const iceScheme = /^(stuns?|turns?):/i;

// Keeps only STUN/TURN URLs and well-typed credentials; an entry left with no
// URL is dropped.
export function sanitizeIceServers(servers) {
  if (!Array.isArray(servers)) return [];
  const out = [];
  for (const entry of servers) {
    if (!isObject(entry)) continue;
    const urls = (Array.isArray(entry.urls) ? entry.urls : [entry.urls]).filter((u) => isText(u) && iceScheme.test(u));
    if (urls.length === 0) continue;
    const hasCreds = 'username' in entry || 'credential' in entry;
    if (hasCreds && !(isText(entry.username) && isText(entry.credential))) continue;
    const clean = { urls: urls.length === 1 ? urls[0] : urls };
    if (hasCreds) {
      clean.username = entry.username;
      clean.credential = entry.credential;
    }
    out.push(clean);
  }
  return out;
}

// Plain URL texts for a transport that takes no separate credentials.
export function toNativeIceUrls(entries) {
  const out = [];
  for (const entry of entries) {
    const urls = Array.isArray(entry.urls) ? entry.urls : [entry.urls];
    const withCreds = isText(entry.username) && entry.username !== '' && isText(entry.credential) && entry.credential !== '';
    for (const url of urls) {
      const prefix = url.startsWith('turns:') ? 'turns:' : url.startsWith('turn:') ? 'turn:' : null;
      if (!prefix || !withCreds) {
        out.push(url);
        continue;
      }
      const rest = url.slice(prefix.length).replace(/^\/\//, '');
      out.push(`${prefix}${encodeURIComponent(entry.username)}:${encodeURIComponent(entry.credential)}@${rest}`);
    }
  }
  return out;
}

// deps: { WebSocket, clock, log, getKnownServers, getPreferredServer,
//         getDeviceId, random? }
export class DiscoveryClient {
  constructor(peerId, displayName, handlers, geo, deps) {
    this.ws = null;
    this.handlers = handlers ?? {};
    this.heartbeatTimeout = null;
    this.reconnectTimeout = null;
    this.registrationTimeout = null;
    this.peerId = peerId;
    this.displayName = displayName;
    this.shouldReconnect = true;
    this.reconnectAttempt = 0;
    this.serverIndex = 0;
    this.currentServerUrl = '';
    this.targetUrl = null;
    this.geo = geo ?? null;
    this.connectAttemptTimes = [];
    // peer id -> ms of the last "connect-to-peer" for it that went out: a
    // "connect-result" counts only for a peer asked for within the window.
    this.askedAt = new Map();
    this.registered = false;
    // Set when the node held us unregistered: the next dial goes to the next node.
    this.skipNode = false;
    this.deps = deps;
    this.log = deps.log.discovery;
    this.random = deps.random ?? Math.random;
  }

  get isRegistered() {
    return this.registered;
  }

  // The node learns a name at registration only: the next one carries this.
  setDisplayName(name) {
    this.displayName = name;
  }

  connect() {
    this.shouldReconnect = true;
    const list = this.deps.getKnownServers();
    if (!this.targetUrl && list.length === 0) {
      this.log.warn('no server URLs available, skipping connection');
      return;
    }
    let url;
    if (this.targetUrl) {
      url = this.targetUrl;
      this.targetUrl = null;
    } else if (this.serverIndex === 0 && this.reconnectAttempt === 0) {
      // The preferred node is where a fresh start begins; while rotating, the
      // list's own first entry takes its turn like every other.
      const preferred = this.deps.getPreferredServer();
      url = preferred && list.includes(preferred) ? preferred : list[0];
    } else {
      url = list[this.serverIndex % list.length];
    }
    this.detachSocket();
    this.currentServerUrl = url;
    this.log.info(`connecting to ${url}`);
    const socket = new this.deps.WebSocket(url);
    this.ws = socket;
    socket.onopen = () => this.onOpen(socket);
    socket.onmessage = (event) => this.onMessage(socket, event);
    socket.onclose = (event) => this.onClose(socket, event);
    socket.onerror = () => {};
    this.resetHeartbeatTimeout();
  }

  onOpen(socket) {
    if (socket !== this.ws) return;
    const register = {
      type: 'register',
      peerId: this.peerId,
      displayName: this.displayName,
      deviceId: this.deps.getDeviceId(),
      protocolVersion: discoveryProtocolVersion,
    };
    if (this.geo) register.geo = this.geo;
    this.registered = false;
    this.send(register);
    this.armRegistrationTimeout();
    this.handlers.onConnected?.(this.currentServerUrl);
  }

  onMessage(socket, event) {
    if (socket !== this.ws) return;
    const data = event.data;
    if (isText(data) && data.length > maxFrameChars) {
      this.log.warn('rejected oversized signaling message');
      return;
    }
    let msg;
    try {
      if (!isText(data)) throw new TypeError('binary frame');
      msg = JSON.parse(data);
    } catch (err) {
      this.log.error('failed to parse server message:', err);
      return;
    }
    if (isObject(msg)) this.dispatch(msg);
  }

  dispatch(msg) {
    const h = this.handlers;
    switch (msg.type) {
      case 'challenge':
        if (!isText(msg.nonce)) {
          this.log.warn('invalid challenge payload');
          return;
        }
        this.reconnectAttempt = 0;
        this.serverIndex = 0;
        h.onChallenge?.(msg.nonce);
        return;
      case 'ping':
        this.send({ type: 'pong' });
        this.resetHeartbeatTimeout();
        return;
      case 'signal':
        if (!isText(msg.fromPeerId) || !isSignalPayload(msg.payload)) {
          this.log.warn('invalid signal payload');
          return;
        }
        h.onSignal?.(msg.fromPeerId, msg.payload, isText(msg.fromDeviceId) ? msg.fromDeviceId : undefined);
        return;
      case 'self-devices':
        if (!Array.isArray(msg.deviceIds) || msg.deviceIds.length > maxSelfDevices || !msg.deviceIds.every(isDeviceId)) {
          this.log.warn('invalid self-devices payload');
          return;
        }
        h.onSelfDevices?.(msg.deviceIds);
        return;
      case 'contact-request':
        if (!isText(msg.fromPeerId) || !isText(msg.displayName)) {
          this.log.warn('invalid contact-request payload');
          return;
        }
        h.onContactRequest?.(msg.fromPeerId, msg.displayName);
        return;
      case 'network-map':
        if (!isNetworkTopology(msg.topology)) {
          this.log.warn('invalid network-map payload');
          return;
        }
        h.onNetworkMap?.(msg.topology);
        return;
      case 'ice-servers': {
        const servers = sanitizeIceServers(msg.servers);
        if (servers.length > 0) h.onIceServers?.(servers);
        return;
      }
      case 'connect-result':
        if (!isText(msg.targetPeerId)) return;
        if (!this.askedRecently(msg.targetPeerId)) {
          this.log.warn(`dropped connect-result for ${short(msg.targetPeerId)}, not asked for`);
          return;
        }
        h.onConnectResult?.({
          targetPeerId: msg.targetPeerId,
          connected: Boolean(msg.connected),
          reason: isText(msg.reason) ? msg.reason : undefined,
        });
        return;
      case 'error':
        if (isText(msg.message)) this.log.error(msg.message);
        return;
      default:
    }
  }

  onClose(socket, event) {
    const code = event?.code ?? '?';
    const reason = event?.reason ? event.reason : '(none)';
    const wasClean = event?.wasClean ?? '?';
    this.log.info(`ws closed: code=${code} reason=${reason} wasClean=${wasClean}`);
    // A socket that was replaced meanwhile changes nothing.
    if (this.ws !== null && socket !== this.ws) return;
    this.registered = false;
    this.cleanup();
    this.handlers.onDisconnected?.();
    if (!this.shouldReconnect) return;
    this.reconnectAttempt += 1;
    const n = this.reconnectAttempt;
    const list = this.deps.getKnownServers();
    let entry;
    if (list.length === 0) {
      this.serverIndex = 0;
    } else {
      const at = list.indexOf(this.currentServerUrl);
      const p = at < 0 ? 0 : at;
      // The first retry goes back to the same node; after that, and at once
      // for a node that never registered us, one step on, so every node of
      // the list gets its turn.
      const step = n === 1 && !this.skipNode ? 0 : 1;
      this.serverIndex = (p + step) % list.length;
      entry = list[this.serverIndex];
    }
    this.skipNode = false;
    this.log.info(`will try ${entry} (attempt #${n})`);
    this.handlers.onReconnecting?.(n);
    const d = Math.min(reconnectCapMs, reconnectBaseMs * 2 ** (n - 1));
    const delay = Math.max(0, Math.round(d + d * (this.random() - 0.5)));
    this.reconnectTimeout = this.deps.clock.setTimeout(() => {
      this.reconnectTimeout = null;
      this.connect();
    }, delay);
  }

  resetHeartbeatTimeout() {
    const { clock } = this.deps;
    if (this.heartbeatTimeout) clock.clearTimeout(this.heartbeatTimeout);
    this.heartbeatTimeout = clock.setTimeout(() => {
      this.heartbeatTimeout = null;
      this.log.warn('heartbeat timeout, closing');
      this.ws?.close();
    }, heartbeatTimeoutMs);
  }

  armRegistrationTimeout() {
    const { clock } = this.deps;
    if (this.registrationTimeout) clock.clearTimeout(this.registrationTimeout);
    this.registrationTimeout = clock.setTimeout(() => {
      this.registrationTimeout = null;
      this.log.warn('registration timeout (no challenge answered in 10s), closing');
      this.skipNode = true;
      this.ws?.close();
    }, registrationTimeoutMs);
  }

  // Returns whether the frame went out.
  send(message) {
    const ws = this.ws;
    if (!ws || ws.readyState !== OPEN) return false;
    const text = JSON.stringify(message);
    if (text.length > maxFrameChars) {
      this.log.warn('outgoing signaling message too large, dropping');
      return false;
    }
    ws.send(text);
    return true;
  }

  updateGeo(geo) {
    this.geo = geo;
    if (isGeoLocation(geo) && this.ws?.readyState === OPEN) this.send({ type: 'geo-update', geo });
  }

  sendChallengeResponse(signature) {
    this.send({ type: 'challenge-response', signature });
    this.registered = true;
    if (this.registrationTimeout) {
      this.deps.clock.clearTimeout(this.registrationTimeout);
      this.registrationTimeout = null;
    }
  }

  // Whether the frame went out: false when throttled or the socket is not open.
  connectToPeer(targetPeerId) {
    const now = this.deps.clock.now();
    this.connectAttemptTimes = this.connectAttemptTimes.filter((t) => now - t < connectWindowMs);
    const count = this.connectAttemptTimes.length;
    if (count >= maxConnectRequests) {
      this.log.warn(
        `connect-to-peer self-throttled (${count}/${maxConnectRequests} in 60s) — deferring ${short(targetPeerId)} to stay under the server rate limit`,
      );
      return false;
    }
    // Only a frame that left counts against the node's limit.
    const sent = this.send({ type: 'connect-to-peer', targetPeerId });
    if (sent) {
      this.connectAttemptTimes.push(now);
      for (const [peer, at] of this.askedAt) if (now - at >= connectWindowMs) this.askedAt.delete(peer);
      this.askedAt.set(targetPeerId, now);
    }
    return sent;
  }

  askedRecently(peerId) {
    const at = this.askedAt.get(peerId);
    return at !== undefined && this.deps.clock.now() - at < connectWindowMs;
  }

  sendSignal(targetPeerId, payload, targetDeviceId) {
    const msg = { type: 'signal', targetPeerId, payload };
    if (targetDeviceId !== undefined && targetDeviceId !== null) msg.targetDeviceId = targetDeviceId;
    return this.send(msg);
  }

  sendContactRequest(targetPeerId, displayName) {
    return this.send({ type: 'contact-request', targetPeerId, displayName });
  }

  disconnect() {
    this.shouldReconnect = false;
    this.ws?.close();
    this.cleanup();
  }

  connectToServer(url) {
    this.targetUrl = url;
    this.detachSocket();
    this.cleanup();
    this.connect();
  }

  // Drops the current socket without letting any of its events act.
  detachSocket() {
    const ws = this.ws;
    if (!ws) return;
    ws.onopen = null;
    ws.onmessage = null;
    ws.onclose = null;
    ws.onerror = null;
    ws.close();
    this.ws = null;
  }

  cleanup() {
    const { clock } = this.deps;
    if (this.heartbeatTimeout) clock.clearTimeout(this.heartbeatTimeout);
    if (this.reconnectTimeout) clock.clearTimeout(this.reconnectTimeout);
    if (this.registrationTimeout) clock.clearTimeout(this.registrationTimeout);
    this.heartbeatTimeout = null;
    this.reconnectTimeout = null;
    this.registrationTimeout = null;
    this.ws = null;
  }
}
