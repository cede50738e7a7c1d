// Everything that belongs to one unlocked identity, made at unlock and closed
// at lock or reset. Nothing here is module-level: two sessions, each with its
// own commands, storage, clock and log, can run side by side in one process.
import { createTimerScope } from './platform/clock.js';
import { createMetrics } from './platform/metrics.js';
import { createNotifications } from './platform/notifications.js';
import { createSounds } from './platform/sounds.js';
import { geoLookupUrl } from './platform/config.js';
import { createServerList } from './net/servers.js';
import { getDeviceId } from './net/device-id.js';
import { createGeo } from './net/geo.js';
import { createPeerLimits } from './net/limits.js';
import { createActivityTracker, createPeerPresenceStore } from './net/presence.js';
import { createOwnDeviceLinks } from './net/own-device-links.js';
import { createIceServerStore, createPeerConnectionFactory } from './net/peer-connection.js';
import { createNativeTransport } from './net/native-transport.js';
import { createKeyRing } from './net/keys.js';
import { createContactRequests } from './net/contact-protocol.js';
import { createNetwork, defaultDiscoveryClientFactory } from './protocol/network.js';
import { createBlocklist } from './messaging/blocklist.js';
import { createCrashReports } from './messaging/crash-reports.js';
import { createMessageStores } from './messaging/message-store.js';
import { createContactStore } from './messaging/contact-store.js';
import { createDeleteOutbox } from './messaging/delete-outbox.js';
import { createHeldChats } from './messaging/held-chats.js';
import { createStrangerInbox } from './messaging/stranger-inbox.js';
import { createShareStore } from './files/share-store.js';
import { createPeerShares } from './files/peer-shares.js';
import { createSeenShares } from './files/seen-shares.js';
import { createSyncState, pushingAfterWrites } from './net/sync-push.js';
import { createLinkPreviews } from './previews/link-previews.js';
import { createRemoteContentSetting } from './previews/remote-content.js';
import { createClaimStore } from './net/agent-claims.js';
import { agentStunUrl } from './platform/config.js';
import { createNetworkChanges } from './platform/network-changes.js';

// The name of the page's function that the desktop host (host/app.cpp) calls
// before it quits.
export const leaveNetworkHook = '__tarnwickLeaveNetwork';

// `commands`, `storage`, `clock` and `log` as made by lib/native/commands.js
// and lib/platform/; `window` (events), `document`, `Audio`, `Notification`
// and `userAgent` are the page's own in the app (main.jsx) and fakes in tests.
// The network takes the page's `WebSocket`, `RTCPeerConnection` (absent: the
// native transport over `listen`), `geolocation`, `fetch`, `randomUUID` and
// `requestIdleCallback`; tests replace the transport and the node client
// whole with `createPeerConnection(key, sendSignal, handlers, role)` and
// `createDiscoveryClient(peerId, displayName, handlers, geo)`. Calls take the
// page's `mediaDevices` (microphone capture) and `MediaStream`.
export function createSession({
  commands,
  storage,
  clock,
  log,
  window: events,
  document,
  Audio,
  Notification,
  userAgent,
  defaultServerUrl,
  WebSocket,
  RTCPeerConnection,
  listen,
  geolocation,
  fetch,
  randomUUID,
  requestIdleCallback,
  createPeerConnection,
  createDiscoveryClient,
  mediaDevices,
  MediaStream,
}) {
  // Every timer of the session runs through this scope; close() clears it.
  const timers = createTimerScope(clock);

  const metrics = createMetrics({ storage, clock: timers, events });
  const servers = createServerList({ storage, log, defaultServerUrl });
  const blocklist = createBlocklist({ commands, log, clock: timers });
  const crashReports = createCrashReports({ commands, log, clock: timers, userAgent });
  const notifications = createNotifications({ commands, storage, log, document, Notification });
  const sounds = createSounds({ storage, log, Audio, document });

  const deviceId = getDeviceId(storage, randomUUID ?? (() => globalThis.crypto.randomUUID()));
  // What the stores write of the rows the own devices exchange tells them so.
  const storeCommands = pushingAfterWrites(commands, () => session.network?.pushSyncNotice());
  const stores = createMessageStores({ commands: storeCommands, clock: timers, log, metrics, getDeviceId: () => deviceId, requestIdleCallback });
  const contacts = createContactStore({ commands, clock: timers, log });
  const deleteOutbox = createDeleteOutbox({ storage });
  const heldChats = createHeldChats();
  const strangerInbox = createStrangerInbox({ commands, messageStore: stores.messageStore, log, isStranger: contacts.isStranger });
  const keys = createKeyRing({ commands, clock: timers, log });
  const contactRequests = createContactRequests({ clock: timers, log, storage });
  const limits = createPeerLimits({ clock: timers, metrics });
  const presence = createPeerPresenceStore();
  const ownLinks = createOwnDeviceLinks();
  const shares = createShareStore({ commands, log, clock: timers });
  const peerShares = createPeerShares();
  const seenShares = createSeenShares(storage);
  const activity = createActivityTracker({ target: events, clock: timers, log });
  const geo = createGeo({ storage, clock: timers, log, geolocation, fetch, lookupUrl: geoLookupUrl });
  const networkChanges = createNetworkChanges({ target: events, connection: events?.navigator?.connection });
  const linkPreviews = createLinkPreviews({ commands, log });
  const remoteContent = createRemoteContentSetting({ storage });

  // Peer links: the web view's WebRTC, or the native transport where there is none.
  const webRtc = typeof RTCPeerConnection === 'function';
  const nativeTransport = !webRtc && !createPeerConnection && listen ? createNativeTransport({ commands, listen, clock: timers, log }) : null;
  const iceServers = createIceServerStore({ log, nativeTransport });
  const transport = createPeerConnection
    ? { createPeerConnection, usesNativeTransport: false }
    : createPeerConnectionFactory({ RTCPeerConnection, nativeTransport, iceServerStore: iceServers, clock: timers, log });

  const session = {
    commands,
    storage,
    clock: timers,
    log,
    metrics,
    servers,
    blocklist,
    crashReports,
    notifications,
    sounds,
    deviceId,
    ...stores,
    contacts,
    deleteOutbox,
    heldChats,
    strangerInbox,
    keys,
    contactRequests,
    limits,
    presence,
    ownLinks,
    shares,
    peerShares,
    seenShares,
    activity,
    networkChanges,
    geo,
    linkPreviews,
    remoteContent,
    iceServers,
    syncState: createSyncState(),
    claimStore: createClaimStore(),
    // What the call layer needs of the page and the transport.
    media: {
      getUserMedia: (constraints) =>
        mediaDevices?.getUserMedia ? mediaDevices.getUserMedia(constraints) : Promise.reject(new Error('no microphone capture here')),
      RTCPeerConnection,
      MediaStream,
      userAgent,
      usesNativeTransport: transport.usesNativeTransport,
      nativeVoice: nativeTransport?.nativeVoiceBridge ?? null,
      agentStunUrl,
    },
    network: null,
    isClosed: () => closed,
    close,
  };
  session.network = createNetwork(session, {
    createPeerConnection: transport.createPeerConnection,
    usesNativeTransport: transport.usesNativeTransport,
    createDiscoveryClient:
      createDiscoveryClient ?? defaultDiscoveryClientFactory({ WebSocket, clock: timers, log, servers, getDeviceId: () => deviceId }),
  });

  metrics.start();
  // The desktop host calls this on the page before it quits: every peer
  // link and the node connection close from this side at once, so the
  // peers see the links end now instead of by their own time-outs, and the
  // contacts link to another own device without delay. It does nothing else.
  const leaveNetwork = () => session.network.stop();
  if (events) events[leaveNetworkHook] = leaveNetwork;

  let closed = false;
  // In reverse order of making.
  function close() {
    if (closed) return;
    closed = true;
    if (events?.[leaveNetworkHook] === leaveNetwork) delete events[leaveNetworkHook];
    session.network.stop();
    sounds.stopRingtone();
    metrics.stop();
    timers.dispose();
  }

  return session;
}
