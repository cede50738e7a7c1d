// Two (or more) devices in one Vitest process, each a whole session with its
// own commands, storage and log, started as the app starts it: the real
// network core, discovery client, connection manager, dispatcher and open
// sequence. Their links are in-memory connection pairs (memory-links.js),
// their discovery nodes in-memory nodes (fake-node.js).
//
//   const net = createDeviceNet();
//   const a = net.device({ name: 'a', core: createFakeCore({ peerId: A }) });
//   const b = net.device({ name: 'b', core: await realCore({ username: 'b' }) });
//   await a.start(); await b.start();
//   ...
//   await net.close();
//
// Commands come from `core.invoke`: a fake core, or a real one (realCore)
// whose commands run on its own build/bin/tarnwick-cmd and profile.
import { createCommands } from '../lib/native/commands.js';
import { createClock } from '../lib/platform/clock.js';
import { createMemoryStorage } from '../lib/platform/storage.js';
import { createSession } from '../lib/session.js';
import { startTarnwickCmd } from './tarnwick-cmd.js';
import { recordingLog } from './fakes.js';
import { createFakeNet } from './fake-node.js';
import { createLinkHub } from './memory-links.js';

// A device id (a UUID, as every installation makes) that spells `label` in
// hex, so that ids sort as their labels do: testDeviceId('a') is
// "61000000-0000-0000-0000-000000000000".
export function testDeviceId(label) {
  const hex = Array.from(new TextEncoder().encode(label), (b) => b.toString(16).padStart(2, '0')).join('');
  if (hex.length > 32) throw new Error(`device label too long: ${label}`);
  const digits = hex.padEnd(32, '0');
  return [digits.slice(0, 8), digits.slice(8, 12), digits.slice(12, 16), digits.slice(16, 20), digits.slice(20)].join('-');
}

export const firstNodeUrl = 'ws://node-1.test';
export const secondNodeUrl = 'ws://node-2.test';

/**
 * A real native core on a fresh profile with an unlocked identity:
 * { invoke, peerId, displayName, dataDir, stop }.
 */
export async function realCore({ username, password = 'correct horse battery staple', displayName = username, dataDir } = {}) {
  const core = startTarnwickCmd({ dataDir });
  if (!(await core.invoke('has_identity', {}))) {
    await core.invoke('setup_identity', { username, password, displayName });
  } else if (!(await core.invoke('is_unlocked', {}))) {
    await core.invoke('unlock_identity', { password });
  }
  const info = await core.invoke('get_identity_info', {});
  return { ...core, peerId: info.public_key, displayName: info.display_name };
}

// The net: nodes, the link hub and the devices. `clock` is shared by all.
export function createDeviceNet({ clock = createClock(), nodeUrls = [firstNodeUrl] } = {}) {
  const net = createFakeNet({ clock });
  const hub = createLinkHub({ clock });
  const devices = [];
  const nodes = nodeUrls.map((url) => net.addNode(url));

  /**
   * core: { invoke } (its commands); name: the device's label (links are
   * looked up by it); deviceId: its installation id (testDeviceId(name)); storage: its local
   * storage (kept across restarts when given); wrap(invoke) -> invoke, to
   * inject failures into the core's answers; page: further page objects
   * for the session (mediaDevices, MediaStream, RTCPeerConnection).
   */
  function device({ name, core, deviceId = testDeviceId(name), storage = createMemoryStorage(), wrap = (i) => i, page = {} }) {
    const invoke = wrap(core.invoke);
    let session = null;
    let log = null;

    function open() {
      log = recordingLog({ storage: createMemoryStorage() });
      session = createSession({
        commands: createCommands(invoke),
        storage,
        clock,
        log,
        window: new EventTarget(),
        document: { hasFocus: () => true },
        Audio: undefined,
        Notification: undefined,
        userAgent: 'vitest',
        defaultServerUrl: nodeUrls[0],
        WebSocket: net.WebSocket,
        createPeerConnection: hub.factory(name),
        fetch: async () => {
          throw new TypeError('no network in tests');
        },
        randomUUID: () => deviceId,
        ...page,
      });
      return session;
    }
    open();

    const d = {
      name,
      core,
      deviceId,
      storage,
      get session() {
        return session;
      },
      get log() {
        return log;
      },
      get network() {
        return session.network;
      },
      get peerId() {
        return session.network.identityRef.current?.public_key ?? core.peerId;
      },
      context: () => session.network.getContext(),
      run: () => session.network.currentRun(),
      // Starts the network and resolves once its start-up steps finished.
      async start() {
        session.network.start();
        await session.network.whenStarted();
        return d;
      },
      stop: () => session.network.stop(),
      // The window closes and opens again on the same profile and storage.
      async restart() {
        session.close();
        open();
        return d.start();
      },
      close: () => session.close(),
      // The open link from this device to `key` (a peer id or "self:" key).
      link: (key) => hub.linkOf(name, key),
      // Log lines whose text (all arguments joined) matches `pattern`.
      lines: (pattern) => log.lines.map((l) => l.slice(1).map(String).join(' ')).filter((t) => pattern.test(t)),
    };
    devices.push(d);
    return d;
  }

  async function close() {
    for (const d of devices) d.close();
    for (const node of nodes) node.stop();
    await Promise.all(devices.map((d) => d.core.stop?.()));
  }

  return { clock, net, hub, nodes, node: nodes[0], device, devices, close };
}
