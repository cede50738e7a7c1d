// The networking layer's core for one session: start-up, the discovery
// node's events, the connection lifecycle (lib/protocol/lifecycle.js) and the
// operations the screens call, published as one record (the network context).
//
// createNetwork() makes nothing run. start() begins a run: the stores load,
// the node is dialled and the timers start; stop() ends it, and a later
// start() begins a new one. Between runs every operation does nothing.
import { createStore } from '../platform/store.js';
import { ConnectionManager } from '../net/connection-manager.js';
import { DiscoveryClient } from '../net/discovery-client.js';
import { createLifecycle } from './lifecycle.js';
import { makePeerMessageContext, makeSendContext, makeSyncContext } from '../net/contexts.js';
import { makePeerSender } from '../net/peer-sender.js';
import { wire } from '../net/wire.js';
import { isSelfKey } from '../net/presence.js';
import { TypingManager, sendTypingIndicator } from '../net/typing.js';
import { normalizePeerId } from '../net/peer-id.js';
import { broadcastKeyRotation } from '../net/keys.js';
import * as contactProtocol from '../net/contact-protocol.js';
import * as claims from '../net/agent-claims.js';
import * as send from '../messaging/send.js';
import { loadCrSyncStates, requestChanges } from '../sync/change-sync.js';
import { pushSyncNotice } from '../net/sync-push.js';
import { scheduleContactSnapshots } from '../sync/contact-snapshot.js';
import { FileTransferManager, connectionLink } from '../files/file-transfer.js';
import { createDeliveryReceipts } from '../messaging/receipts.js';
import { handleChatMessage } from '../messaging/receive.js';
import { carryOwnDeviceChanges } from '../messaging/carry.js';
import { linkedContactsMessage, linkReportDelayMs } from '../net/own-device-links.js';
import * as sharing from '../files/folder-sharing.js';

export const dialIntervalMs = 3000;
const noPeers = Object.freeze([]);
const noFileOffers = Object.freeze([]);

function sameSet(a, b) {
  if (a.size !== b.size) return false;
  for (const v of a) if (!b.has(v)) return false;
  return true;
}

const initialState = () => ({
  connected: false,
  reconnectAttempt: 0,
  hopping: false,
  identity: null,
  connectedPeerIds: new Set(),
  typingPeerIds: new Set(),
  reconnectingPeerIds: new Set(),
  unreachablePeerIds: new Set(),
  topology: null,
  connectedServerUrl: null,
  connectedSince: null,
  fileVersion: 0,
});

/**
 * @param session the session record (commands, storage, clock, log, metrics,
 *   servers, blocklist, notifications, sounds, stores, keys, contactRequests,
 *   limits, presence, activity, geo, iceServers, deviceId)
 * @param platform { createPeerConnection(key, sendSignal, handlers, role),
 *   usesNativeTransport, createDiscoveryClient(peerId, displayName, handlers, geo) }
 */
export function createNetwork(session, platform) {
  const { clock, log, keys, presence } = session;
  const notifier = createStore();
  let state = initialState();
  let run = null;
  let record = null;
  let recordVersion = -1;
  // Shared by every run: the call layer fills bridgeRef once, and reads the
  // identity through identityRef (null between runs and until start-up read it).
  const bridgeRef = { current: null };
  const identityRef = { current: null };

  function publish(changes) {
    let changed = false;
    for (const [name, value] of Object.entries(changes)) {
      if (state[name] !== value) changed = true;
    }
    if (!changed) return;
    state = { ...state, ...changes };
    notifier.notify();
  }

  // Key and presence changes re-publish the record; a presence change of a
  // linked contact goes to the own devices too.
  keys.subscribe(notifier.notify);
  presence.subscribe(() => {
    notifier.notify();
    if (run) scheduleLinkReport(run);
  });
  session.ownLinks.subscribe(() => {
    notifier.notify();
    run?.lifecycle.yieldToOwnDevices();
  });

  // ---- one run ---------------------------------------------------------------------

  // A peer removed as a contact (by either side, or on another own device) or
  // blocked: what it was given ends, its folder grants and every transfer
  // with it. The native removal and block delete the grant rows themselves; a
  // removal that came by sync leaves them to be revoked here.
  function endPeerAccess(r, peerId, { elsewhere = false } = {}) {
    if (peerId === r.identityRef.current?.public_key) return;
    session.shares.dropPeerGrants(peerId, { revokeNatively: elsewhere });
    r.fileMgr.endTransfersWith(peerId);
  }

  function beginRun() {
    const r = {
      session,
      stopped: false,
      usesNativeTransport: platform.usesNativeTransport === true,
      discoveryClient: null,
      identityRef,
      ownX25519: null,
      crSyncMap: new Map(),
      localSiteId: null,
      deviceId: session.deviceId,
      selfRoster: new Set(),
      bridgeRef,
      claimingPeers: new Set(),
      claimTimers: new Map(),
    };
    r.connMgr = new ConnectionManager(() => connectionsChanged(r), undefined, {
      createPeerConnection: platform.createPeerConnection,
      clock,
      log,
    });
    r.receipts = createDeliveryReceipts({ clock, connMgr: r.connMgr });
    // Per link, the ids of own records already put on it.
    r.linkSends = new WeakMap();
    r.typingMgr = new TypingManager((set) => publish({ typingPeerIds: set }), { clock });
    const localPeerId = () => r.identityRef.current?.public_key ?? null;
    r.fileMgr = new FileTransferManager(
      () => publish({ fileVersion: state.fileVersion + 1 }),
      (peerId, text) => send.encryptForPeer(session.commands, keys.peerX25519Ref, peerId, text),
      {
        commands: session.commands,
        storage: session.storage,
        clock,
        log,
        linkFor: (key) => connectionLink(r.connMgr, key),
        // An offer's record is sealed to the peer's accepted key: while there
        // is none, or a warning stands, the offer waits.
        canSealTo: (peerId) => !keys.isKeyHeld(peerId) && keys.peerX25519Ref.has(peerId),
        localPeerId,
        messages: {
          createFileOfferMessage: session.createFileOfferMessage,
          addMessage: session.messageStore.addMessage,
          markSent: session.messageStore.markSent,
        },
      },
    );
    // `link`: the connection the text came on.
    r.peerMessageContext = (link) =>
      makePeerMessageContext({
        connMgr: r.connMgr,
        fileMgr: r.fileMgr,
        typingMgr: r.typingMgr,
        identityRef: r.identityRef,
        peerX25519Ref: keys.peerX25519Ref,
        crSyncMap: r.crSyncMap,
        localSiteId: r.localSiteId,
        localPeerId: localPeerId(),
        // A verified key lets out what waited for the link to prove its peer:
        // the delete outbox, and what went out before without a receipt
        // (nothing while a warning holds the peer).
        onKeyVerified: (peerId, verifiedLink) => {
          keys.onKeyVerified();
          r.lifecycle.releaseHeld(peerId, verifiedLink);
          r.fileMgr.flushHeldOffers(peerId);
        },
        onKeyWarning: keys.onKeyWarning,
        onCallSignal: (key, message) => r.bridgeRef.current?.handleCallSignal(key, message),
        onPeerVersion: keys.onPeerVersion,
        onKeyRotated: keys.onKeyRotated,
        onPeerPresence: (key) => r.lifecycle.onPeerPresence(key),
        claimingPeers: r.claimingPeers,
        ...claims.claimHooks(r.claimContext()),
        isKeyHeld: keys.isKeyHeld,
        link,
        linkVerification: () => keys.linkVerification(link),
        receipts: r.receipts,
        // What another own device wrote: keys for the peers of its rows, and
        // what this device carries to the contacts it is linked to.
        onOwnDeviceChanges: (changes) => {
          const own = localPeerId();
          const peers = (changes.messages?.added ?? []).map((row) => (row.senderPeerId === own ? row.recipientPeerId : row.senderPeerId));
          learnKeys(r, peers);
          carryOwnDeviceChanges(r.sendContext(), changes).catch((err) => log.webrtc.warn('failed to carry own-device changes:', err));
        },
        sendContext: r.sendContext,
        session,
      });
    r.sendContext = () =>
      makeSendContext({
        connMgr: r.connMgr,
        identityRef: r.identityRef,
        peerX25519Ref: keys.peerX25519Ref,
        discoveryClient: r.discoveryClient,
        isKeyHeld: keys.isKeyHeld,
        isLinkProven: (peerId) => keys.isLinkProven(r.connMgr.get(peerId)),
        linkSends: r.linkSends,
        session,
      });
    r.claimContext = () => ({ ...r.sendContext(), claimingPeers: r.claimingPeers, claimTimers: r.claimTimers });
    r.syncContext = () =>
      makeSyncContext({ connMgr: r.connMgr, crSyncMap: r.crSyncMap, localSiteId: r.localSiteId, localPeerId: localPeerId(), session });
    r.lifecycle = createLifecycle(r);
    r.linkReportTimer = null;
    r.reportLinks = (conn) => reportLinks(r, conn);
    return r;
  }

  // Keys derived from peer ids for those of `peerIds` that have none in use,
  // once the pinned ones are in (a derived key must not stand in for one).
  function learnKeys(r, peerIds) {
    if (!r.keysSeeded || r.stopped) return;
    keys.learnDerivedKeys(peerIds).catch((err) => log.crypto.warn('failed to derive peer keys:', err));
  }

  // This device's linked contacts, on `conn` (an own device's link that just
  // opened) or on every own-device link.
  function reportLinks(r, conn) {
    if (r !== run) return;
    const own = r.identityRef.current?.public_key ?? null;
    const text = wire(linkedContactsMessage(r.connMgr.getConnectedPeerIds(), own, (key) => presence.resolvePresence(key, true)));
    if (conn) {
      if (conn.isOpen) conn.send(text);
      return;
    }
    if (text === r.lastLinkReport) return;
    r.lastLinkReport = text;
    for (const key of r.connMgr.getConnectedPeerIds()) if (isSelfKey(key)) r.connMgr.sendTo(key, text);
  }

  function scheduleLinkReport(r) {
    if (r.stopped || r.linkReportTimer !== null) return;
    r.linkReportTimer = clock.setTimeout(() => {
      r.linkReportTimer = null;
      reportLinks(r);
    }, linkReportDelayMs);
  }

  // The published connection sets, replaced only when their members change.
  function connectionsChanged(r) {
    if (r !== run) return;
    const ids = r.connMgr.getConnectedPeerIds();
    const own = r.identityRef.current?.public_key;
    if (own && Array.from(ids).some(isSelfKey)) ids.add(own);
    const reconnecting = r.connMgr.getReconnectingPeerIds();
    const unreachable = r.lifecycle?.unreachablePeerIds() ?? new Set();
    publish({
      connectedPeerIds: sameSet(ids, state.connectedPeerIds) ? state.connectedPeerIds : ids,
      reconnectingPeerIds: sameSet(reconnecting, state.reconnectingPeerIds) ? state.reconnectingPeerIds : reconnecting,
      unreachablePeerIds: sameSet(unreachable, state.unreachablePeerIds) ? state.unreachablePeerIds : unreachable,
    });
    scheduleLinkReport(r);
  }

  // A client of a run that ended may still report (its socket closes late):
  // nothing it says reaches the state then.
  function discoveryHandlers(r) {
    const { lifecycle } = r;
    const handlers = {
      async onChallenge(nonce) {
        try {
          const signature = await session.commands.signKeyExchange({ x25519PublicHex: nonce });
          if (r.stopped) return;
          r.discoveryClient.sendChallengeResponse(signature);
        } catch (err) {
          log.auth.error('failed to sign challenge:', err);
          return;
        }
        lifecycle.dialContacts();
      },
      onConnected(url) {
        publish({
          connected: true,
          reconnectAttempt: 0,
          connectedServerUrl: url,
          connectedSince: state.connectedSince ?? clock.now(),
          hopping: false,
        });
        lifecycle.reapZombies(true);
        // The node's connection came back: the way to the peers may have
        // changed with it (it is what breaks when the machine's does).
        if (r.nodeConnectedBefore) lifecycle.onNetworkChanged('node connection back');
        r.nodeConnectedBefore = true;
      },
      onReconnecting: (attempt) => publish({ reconnectAttempt: attempt }),
      onNetworkMap(topology) {
        publish({ topology });
        session.servers.addKnownServers(
          topology.servers.map((s) => s.url),
          { trusted: true },
        );
      },
      onDisconnected: () => publish({ connected: false, connectedSince: null }),
      onSelfDevices: (deviceIds) => lifecycle.onSelfDevices(deviceIds),
      onSignal: (fromPeerId, payload, fromDeviceId) => lifecycle.onSignal(fromPeerId, payload, fromDeviceId),
      onContactRequest: (fromPeerId, displayName) =>
        contactProtocol
          .handleNodeContactRequest(r.sendContext(), fromPeerId, displayName)
          .catch((err) => log.sync.error('node contact request failed:', err)),
      onIceServers: (servers) => session.iceServers.applyIceServers(servers),
      onConnectResult: (result) => lifecycle.onConnectResult(result),
    };
    const guarded = {};
    for (const [name, fn] of Object.entries(handlers)) {
      guarded[name] = (...args) => {
        if (r.stopped) return undefined;
        return fn(...args);
      };
    }
    return guarded;
  }

  // Each step waits for the one before; a run stopped meanwhile goes no further.
  async function startUp(r) {
    const { commands, contacts, blocklist, notifications, sounds, messageStore, peerNames } = session;
    notifications.initNotificationPermission().catch(() => {});
    sounds.preloadMessageSound();
    await messageStore.loadAllMessages();
    if (r.stopped) return;
    await contacts.repairContacts();
    if (r.stopped) return;
    await contacts.loadContacts();
    if (r.stopped) return;
    await blocklist.loadBlocklist();
    if (r.stopped) return;
    await sharing.loadShares(session);
    if (r.stopped) return;
    await contacts.migrateKnownPeersToContacts();
    if (r.stopped) return;
    await loadCrSyncStates(session, r.crSyncMap);
    if (r.stopped) return;
    blocklist.setBlockCallback((peerId) => {
      session.heldChats.drop(peerId);
      if (r.stopped) return;
      r.lifecycle.onBlocked(peerId);
      endPeerAccess(r, peerId);
    });
    r.stopContactRemoved = contacts.onContactRemoved((peerId, how) => {
      if (!r.stopped) endPeerAccess(r, peerId, how);
    });
    // A contact deleted with its conversation leaves no transfer behind.
    r.stopContactDeleted = contacts.onContactDeleted((peerId) => {
      if (!r.stopped) r.fileMgr.forgetTransfersWith(peerId);
    });
    contacts.setContactChangeCallback(() => {
      pushSyncNotice(r.syncContext());
      scheduleContactSnapshots(r.syncContext());
    });

    let identity;
    try {
      identity = await commands.getIdentityInfo();
    } catch (err) {
      log.auth.error('failed to read the identity:', err);
      return;
    }
    if (r.stopped || !identity) return;
    r.identityRef.current = identity;
    r.connMgr.setLocalPeerId(identity.public_key);
    publish({ identity });

    try {
      const x25519 = String(await commands.getX25519PublicKey()).toLowerCase();
      r.ownX25519 = x25519;
      keys.seedOwnKey(identity.public_key, x25519);
      log.crypto.info('X25519 public key:', `${x25519.slice(0, 8)}...`);
    } catch (err) {
      log.crypto.warn('failed to derive X25519 key', err);
    }
    if (r.stopped) return;

    if (!contacts.getContact(identity.public_key)) {
      try {
        await contacts.addContact(identity.public_key, identity.display_name || 'You', 'accepted', 'outgoing');
      } catch (err) {
        log.db.warn('failed to ensure self-contact', err);
      }
    }
    if (r.stopped) return;
    watchOwnContactName(r);

    try {
      const rows = (await commands.dbGetAllKnownKeys()) ?? [];
      const n = keys.seedKnownKeys(rows);
      peerNames.seedPeerNames(rows);
      if (n > 0) log.crypto.info(`loaded ${n} known peer keys`);
    } catch (err) {
      log.crypto.warn('failed to load known keys', err);
    }
    if (r.stopped) return;
    // Contacts pinned nothing here (they came from another own device, or
    // their key exchange has not come yet) open and seal with the key of
    // their peer id; so do the contacts that come later.
    r.keysSeeded = true;
    const contactIds = () => contacts.getContacts().map((c) => c.peerId);
    r.unsubscribeContactKeys = contacts.subscribe(() => learnKeys(r, contactIds()));
    await keys.learnDerivedKeys(contactIds()).catch((err) => log.crypto.warn('failed to derive peer keys:', err));
    if (r.stopped) return;

    try {
      const siteId = await commands.dbGetSiteId();
      if (siteId) {
        r.localSiteId = siteId;
        log.sync.info('local site ID:', `${String(siteId).slice(0, 8)}...`);
      }
    } catch (err) {
      log.sync.warn('failed to generate site ID', err);
    }
    if (r.stopped) return;

    const client = platform.createDiscoveryClient(identity.public_key, identity.display_name ?? '', discoveryHandlers(r), session.geo.getCachedGeo());
    r.discoveryClient = client;
    client.connect();

    const location = await session.geo.detectGeo();
    if (location && !r.stopped) client.updateGeo(location);
  }

  function start() {
    if (run) return;
    identityRef.current = null;
    const r = beginRun();
    run = r;
    state = initialState();
    r.fileMgr.restoreReceives();
    notifier.notify();
    const { activity, contactRequests } = session;
    contactRequests.sentContactRequests.clear();
    r.stopActivity = activity.startActivityTracking();
    r.dialTimer = clock.setInterval(() => {
      if (r.stopped || !r.discoveryClient) return;
      r.lifecycle.reapZombies();
      r.lifecycle.dialContacts();
    }, dialIntervalMs);
    // A retry carries the name as it is now: the user may have renamed
    // themselves since the request was made.
    contactRequests.retries.setContactRequestRetryCallback((peerId, displayName) => {
      r.discoveryClient?.sendContactRequest(peerId, identityRef.current?.display_name || displayName);
    });
    r.unsubscribeNetworkChanges = session.networkChanges?.subscribe(() => {
      if (!r.stopped && r.discoveryClient) r.lifecycle.onNetworkChanged('the machine\'s network');
    });
    r.unsubscribeStatus = activity.subscribeLocalStatus(() => {
      const status = activity.getLocalStatus();
      if (status === 'online' || status === 'away') r.lifecycle.broadcastPresence();
    });
    r.started = startUp(r).catch((err) => log.app.error('network start-up failed:', err));
  }

  function stop() {
    const r = run;
    if (!r) return;
    r.stopped = true;
    run = null;
    r.unsubscribeContactKeys?.();
    clock.clearTimeout(r.linkReportTimer);
    session.ownLinks.clear();
    session.contacts.setContactChangeCallback(null);
    r.discoveryClient?.disconnect();
    r.connMgr.closeAll();
    r.fileMgr.dropPausedReceives();
    r.typingMgr.destroy();
    r.receipts.destroy();
    r.stopActivity();
    clock.clearInterval(r.dialTimer);
    session.contactRequests.retries.clearContactRequestRetries();
    session.contactRequests.retries.setContactRequestRetryCallback(null);
    for (const timer of r.claimTimers.values()) clock.clearTimeout(timer);
    r.claimTimers.clear();
    r.unsubscribeStatus();
    r.unsubscribeNetworkChanges?.();
    r.unwatchOwnName?.();
    session.blocklist.setBlockCallback(null);
    r.stopContactRemoved?.();
    r.stopContactDeleted?.();
    identityRef.current = null;
    state = initialState();
    notifier.notify();
  }

  // ---- operations -------------------------------------------------------------------

  // fn(run, ...args) while a run is on; outside one the call does nothing.
  const op = (fn, idle) => (...args) => (run ? fn(run, ...args) : idle?.());
  const resolved = () => Promise.resolve();
  const id = normalizePeerId;

  function switchNode(r, url) {
    publish({ hopping: true });
    r.lifecycle.closeAllLinks();
    r.connMgr.notifyConnectionsChanged();
    r.discoveryClient?.connectToServer(url);
    session.servers.setPreferredServer(url);
  }

  function hasLinkTo(r, peerId) {
    if (r.connMgr.get(peerId)?.isOpen) return true;
    const own = r.identityRef.current?.public_key;
    return peerId === own && Array.from(r.connMgr.getConnectedPeerIds()).some(isSelfKey);
  }

  // Resolves to what the file manager made of it, or { refused: "no-link" }
  // while no link to the peer is open (nothing is queued).
  async function sendFileOffer(r, peerId, file) {
    const peer = id(peerId);
    if (!hasLinkTo(r, peer)) return { refused: 'no-link', name: typeof file === 'string' ? file : (file?.name ?? '') };
    const result = await r.fileMgr.sendOffer(peer, file, r.identityRef.current);
    pushSyncNotice(r.syncContext());
    return result;
  }

  // ---- the own display name ---------------------------------------------------------

  // A new own name takes at once on this device: the published identity
  // (every screen reads it there), the records written from now on, the
  // node's next registration, and the own contact, whose change goes to the
  // own devices with the contact list. Contacts learn it from the sender
  // name of the next chat they get.
  function applyOwnName(r, name, { fromOwnDevice = false } = {}) {
    const identity = r.identityRef.current;
    if (!identity || !name || identity.display_name === name) return;
    const next = { ...identity, display_name: name };
    r.identityRef.current = next;
    r.ownContactName = name;
    publish({ identity: next });
    r.discoveryClient?.setDisplayName(name);
    if (!fromOwnDevice) {
      session.contacts.setContactDisplayName(identity.public_key, name).catch((err) => log.db.warn('failed to rename the own contact', err));
    }
  }

  // The own contact's name changes when another own device renamed it (its
  // contact list merged here, or its change sync): this device takes the
  // name as its own.
  function watchOwnContactName(r) {
    const own = r.identityRef.current?.public_key;
    if (!own) return;
    r.ownContactName = session.contacts.getContact(own)?.displayName ?? null;
    r.unwatchOwnName = session.contacts.subscribe(() => {
      const name = session.contacts.getContact(own)?.displayName;
      if (r.stopped || !name || name === r.ownContactName) return;
      r.ownContactName = name;
      if (name === r.identityRef.current?.display_name) return;
      log.sync.info('took the display name given on another own device');
      session.commands
        .updateDisplayName({ displayName: name })
        .then(() => !r.stopped && applyOwnName(r, name, { fromOwnDevice: true }))
        .catch((err) => log.db.warn('failed to store the display name from another own device', err));
    });
  }

  async function updateDisplayName(name) {
    await session.commands.updateDisplayName({ displayName: name });
    if (run) applyOwnName(run, name);
  }

  // After the user accepted a new key, the chats held for it open and what
  // waited for it goes out.
  async function dismissKeyWarning(r, peerId) {
    const peer = id(peerId);
    await keys.dismissKeyWarning(peer);
    for (const record of session.heldChats.take(peer)) {
      await handleChatMessage(r.peerMessageContext(), peer, { type: 'chat', message: record });
    }
    if (r.stopped || !r.connMgr.get(peer)?.isOpen) return;
    const ctx = r.sendContext();
    send.flushUndeliveredMessages(ctx, peer);
    r.fileMgr.flushHeldOffers(peer);
    session.deleteOutbox.flushDeleteOutbox(peer, makePeerSender(ctx, peer));
    // Its history was not asked for while the warning stood.
    requestChanges(r.syncContext(), peer);
  }

  const operations = {
    sendChatMessage: op((r, peerId, body, replyTo) => {
      send.sendChatMessage(r.sendContext(), id(peerId), body, replyTo);
      pushSyncNotice(r.syncContext());
    }),
    sendTypingIndicator: op((r, peerId, isTyping) => sendTypingIndicator(r.sendContext(), id(peerId), isTyping)),
    getPeerX25519Key: (peerId) => keys.getPeerX25519Key(id(peerId)),
    // A conversation shown with no key for its peer: the key of its peer id.
    learnPeerKey: op((r, peerId) => learnKeys(r, [id(peerId)])),
    sendFileOffer: op(sendFileOffer, resolved),
    acceptFileOffer: op((r, peerId, fileId) => r.fileMgr.acceptOffer(id(peerId), fileId)),
    dismissKeyWarning: op(dismissKeyWarning, resolved),
    // Stored natively even between runs; a run applies it at once.
    updateDisplayName,
    sendReadReceipts: op((r, peerId) => send.sendReadReceipts(r.sendContext(), id(peerId))),
    retryMessage: op((r, peerId, messageId) => send.retryMessage(r.sendContext(), id(peerId), messageId)),
    sendReaction: op((r, peerId, messageId, emoji) => send.sendReaction(r.sendContext(), id(peerId), messageId, emoji)),
    sendEditMessage: op((r, peerId, messageId, newBody) => send.sendEditMessage(r.sendContext(), id(peerId), messageId, newBody)),
    deleteMessageForMe: op((r, messageId) => send.deleteMessageForMe(r.sendContext(), messageId)),
    deleteMessageForEveryone: op((r, peerId, messageId) => send.deleteMessageForEveryone(r.sendContext(), id(peerId), messageId)),
    sendContactRequest: op((r, peerId) => contactProtocol.sendContactRequest(r.sendContext(), id(peerId))),
    respondToContactRequest: op((r, peerId, accept) => contactProtocol.respondToContactRequest(r.sendContext(), id(peerId), accept === true)),
    deleteContact: op((r, peerId) => contactProtocol.deleteContact(r.sendContext(), id(peerId))),
    cancelContactRequest: op((r, peerId) => contactProtocol.cancelContactRequest(r.sendContext(), id(peerId))),
    claimAgent: op((r, peerId) => claims.claimAgent(r.claimContext(), peerId)),
    dismissClaim: op((r, peerId) => claims.dismissClaim(r.claimContext(), id(peerId))),
    grantShare: op((r, shareId, peerId) => sharing.grantShare(r.sendContext(), shareId, id(peerId)), resolved),
    revokeShare: op((r, shareId, peerId) => {
      r.fileMgr.stopSharedSends(shareId, id(peerId));
      return sharing.revokeShare(r.sendContext(), shareId, id(peerId));
    }, resolved),
    removeShareDir: op((r, shareId) => {
      r.fileMgr.stopSharedSends(shareId);
      return sharing.removeShareDir(r.sendContext(), shareId);
    }, resolved),
    browseShare: op((r, peerId, shareId, relPath) => sharing.browseShare(r.sendContext(), id(peerId), shareId, relPath)),
    pullShareFile: op((r, peerId, shareId, relPath, fileName) =>
      sharing.pullShareFile(r.sendContext(), id(peerId), shareId, relPath, fileName)),
    viewShareFile: op((r, peerId, shareId, relPath) => sharing.viewShareFile(r.sendContext(), id(peerId), shareId, relPath)),
    viewShareFileBinary: op((r, peerId, shareId, relPath) =>
      sharing.viewShareFileBinary(r.sendContext(), id(peerId), shareId, relPath)),
    switchNode: op(switchNode),
    dismissKeyRotation: (oldPeerId) => keys.dismissKeyRotation(id(oldPeerId)),
    broadcastKeyRotation: op((r, oldPublicKey, newPublicKey, signature) =>
      broadcastKeyRotation({ connMgr: r.connMgr, wire, clock }, oldPublicKey, newPublicKey, signature)),
  };

  // ---- the published record ------------------------------------------------------------

  let presenceFn = null;
  let presenceInputs = [];

  // A new function only when what it answers from changed, so that screens
  // re-render for presence and not for every other change.
  function peerPresenceFunction() {
    const own = state.identity?.public_key ?? null;
    const ownListed = Boolean(own && state.topology?.peers.some((p) => p.peerId === own));
    const inputs = [presence.getVersion(), state.connectedPeerIds, own, ownListed, session.ownLinks.getVersion()];
    if (!presenceFn || inputs.some((v, i) => v !== presenceInputs[i])) {
      const connected = state.connectedPeerIds;
      presenceFn = (peerId) => {
        const peer = id(peerId);
        const here = connected.has(peer) || (peer === own && ownListed);
        // A contact linked to another own device shows as it shows there.
        if (!here) {
          const elsewhere = session.ownLinks.statusElsewhere(peer);
          if (elsewhere) return elsewhere;
        }
        return presence.resolvePresence(peer, here);
      };
      presenceInputs = inputs;
    }
    return presenceFn;
  }

  let linkedElsewhereCache = { version: -1, connected: null, set: new Set() };
  function linkedElsewhereSet() {
    const version = session.ownLinks.getVersion();
    const connected = state.connectedPeerIds;
    if (linkedElsewhereCache.version !== version || linkedElsewhereCache.connected !== connected) {
      const set = session.ownLinks.linkedElsewhere();
      for (const key of connected) set.delete(key);
      linkedElsewhereCache = { version, connected, set };
    }
    return linkedElsewhereCache.set;
  }

  function getContext() {
    const version = notifier.getVersion();
    if (record && version === recordVersion) return record;
    const keyState = keys.getState();
    const fileMgr = run?.fileMgr;
    record = {
      connected: state.connected,
      reconnectAttempt: state.reconnectAttempt,
      hopping: state.hopping,
      peers: noPeers,
      identity: state.identity,
      connectedPeerIds: state.connectedPeerIds,
      typingPeerIds: state.typingPeerIds,
      peerKeyVersion: keyState.peerKeyVersion,
      fileOffers: fileMgr ? fileMgr.getOffers() : noFileOffers,
      fileTransfers: fileMgr ? fileMgr.getTransfers() : new Map(),
      keyWarnings: keyState.keyWarnings,
      peerVersions: keyState.peerVersions,
      topology: state.topology,
      connectedServerUrl: state.connectedServerUrl,
      connectedSince: state.connectedSince,
      keyRotations: keyState.keyRotations,
      reconnectingPeerIds: state.reconnectingPeerIds,
      unreachablePeerIds: state.unreachablePeerIds,
      // Contacts linked to another own device and not to this one.
      linkedElsewhere: linkedElsewhereSet(),
      claimStore: session.claimStore,
      ...operations,
      getPeerPresence: peerPresenceFunction(),
    };
    recordVersion = version;
    return record;
  }

  return {
    start,
    stop,
    // The session the network runs in; the call layer takes its stores.
    session,
    bridgeRef,
    identityRef,
    isRunning: () => run !== null,
    // The current run's inner record (connMgr, discoveryClient, lifecycle, ...),
    // for the tests; null between runs.
    currentRun: () => run,
    // Resolves when the current run's start-up steps have finished.
    whenStarted: () => run?.started ?? Promise.resolve(),
    getContext,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

export function defaultDiscoveryClientFactory({ WebSocket, clock, log, servers, getDeviceId }) {
  return (peerId, displayName, handlers, geo) =>
    new DiscoveryClient(peerId, displayName, handlers, geo, {
      WebSocket,
      clock,
      log,
      getKnownServers: () => servers.getKnownServers(),
      getPreferredServer: () => servers.getPreferredServer(),
      getDeviceId,
    });
}
