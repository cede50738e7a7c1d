// Assembles the interface's networking modules inside an app window, from
// window.__tarnwickTest.net, the way the network provider will: a real
// DiscoveryClient on the test's node (its challenge answered with the
// window's own sign_key_exchange), a ConnectionManager over real WebRTC
// connections, every "signal" routed to getOrCreate(from).handleSignal, and
// every received text to handlePeerMessage. What happens is recorded in
// window.__rig.events for the test to read.
import { waitFor } from './harness/index.js';

// Runs in the page; must not reach anything outside itself.
async function pageRig({ nodeUrl }) {
  const N = window.__tarnwickTest.net;
  const { commands } = N;
  const clock = N.createClock();
  const lines = [];
  const record = (level) => (...args) => lines.push({ level, text: args.slice(0, 2).map(String).join(' ') });
  const log = N.createLog({
    storage: N.createMemoryStorage(),
    console: { debug: record('debug'), log: record('info'), warn: record('warn'), error: record('error') },
  });
  const counts = new Map();
  const metrics = { count: (n, k = 1) => counts.set(n, (counts.get(n) ?? 0) + k), get: (n) => counts.get(n) ?? 0 };
  const identity = await commands.getIdentityInfo();
  const ownId = identity.public_key;
  const deviceId = localStorage.getItem('tarnwick:device-id') ?? crypto.randomUUID();

  const events = { registered: 0, connected: 0, disconnected: 0, signals: [], opened: [], closed: [], received: [], typing: [] };
  const limits = N.limits.createPeerLimits({ clock, metrics });
  const presence = N.presence.createPeerPresenceStore();
  const session = { commands, log, metrics, clock, blocklist: { isBlocked: () => false }, limits, presence };
  const iceServerStore = N.peerConnection.createIceServerStore({ log });
  const { createPeerConnection } = N.peerConnection.createPeerConnectionFactory({ RTCPeerConnection, iceServerStore, clock, log });
  const connMgr = new N.connectionManager.ConnectionManager(() => {}, undefined, { createPeerConnection, clock, log });
  connMgr.setLocalPeerId(ownId);
  const typingMgr = new N.typing.TypingManager((set) => events.typing.push(Array.from(set)), { clock });
  const identityRef = { current: identity };
  const context = () => N.peerProtocol.makePeerMessageContext({ connMgr, typingMgr, identityRef, session, localPeerId: ownId });
  const sendContext = N.peerProtocol.makeSendContext({ connMgr, identityRef, session });

  let client;
  const relay = (peerId) => (payload) => client.sendSignal(peerId, payload);
  const handlersFor = (key) => ({
    onOpen: () => events.opened.push(key),
    onClose: (reason) => {
      events.closed.push({ key, reason: reason ?? null });
      if (connMgr.get(key) && !connMgr.get(key).isAlive) connMgr.delete(key);
    },
    onMessage: (text) => {
      events.received.push(text);
      N.peerProtocol.handlePeerMessage(context(), key, text);
    },
  });
  client = new N.discovery.DiscoveryClient(ownId, identity.display_name, {
    onConnected: () => { events.connected += 1; },
    onDisconnected: () => { events.disconnected += 1; },
    async onChallenge(nonce) {
      try {
        client.sendChallengeResponse(await commands.signKeyExchange({ x25519PublicHex: nonce }));
        events.registered += 1;
      } catch (err) {
        log.auth.error('failed to sign challenge:', err);
      }
    },
    onSignal(fromPeerId, payload, fromDeviceId) {
      events.signals.push({ fromPeerId, payload, fromDeviceId: fromDeviceId ?? null });
      if (payload.type === 'reconnect-request') return;
      const conn = connMgr.getOrCreate(fromPeerId, relay(fromPeerId), handlersFor(fromPeerId), 'answerer');
      conn.handleSignal(payload).catch((err) => log.webrtc.error('handleSignal failed:', err));
    },
  }, null, {
    WebSocket,
    clock,
    log,
    getKnownServers: () => [nodeUrl],
    getPreferredServer: () => null,
    getDeviceId: () => deviceId,
  });
  client.connect();

  window.__rig = {
    N, commands, clock, log, lines, metrics, client, connMgr, typingMgr, presence, events, identity, ownId, deviceId,
    sendContext,
    // Makes the link to peerId and offers on it.
    offer(peerId) {
      return connMgr.getOrCreate(peerId, relay(peerId), handlersFor(peerId), 'offerer').createOffer();
    },
  };
  return { ownId, deviceId };
}

export async function installRig(app, options) {
  return app.page.evaluate(pageRig, options);
}

// Evaluates fn(window.__rig, ...args) in the window. The source goes over the
// DevTools protocol as an expression, so the page's script policy (no eval)
// does not apply to it; args must be JSON.
export function inRig(app, fn, ...args) {
  return app.page.evaluate(`(${fn.toString()})(window.__rig, ...${JSON.stringify(args)})`);
}

// Waits until fn(window.__rig, ...args) is truthy in the window; its value.
export function waitInRig(app, what, fn, ...args) {
  return waitFor(() => inRig(app, fn, ...args), what, { timeout: 30000, interval: 100 });
}
