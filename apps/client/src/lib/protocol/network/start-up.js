// How a network run starts: what it watches from its first moment, then its
// start-up steps in order (the stores load, the identity and keys are read,
// and only then is the node dialled). Each step waits for the one before
// (run.js: runSteps); what a step starts stops with the run.
import { loadCrSyncStates } from '../../sync/change-sync-states.js';
import { pushSyncNotice } from '../../net/sync-push.js';
import { scheduleContactSnapshots } from '../../sync/contact-snapshot.js';
import { answerAcceptedContacts } from '../../net/contact-protocol.js';
import * as sharing from '../../files/folder-sharing.js';
import { nodeEvents } from './node-events.js';
import { watchOwnContactName } from './own-name.js';
import { learnKeys, onStop } from './run.js';

export const dialIntervalMs = 3000;

// The user's activity, the dial loop, the contact requests' retries, the
// machine's network and the local status.
export function watchRun(r, { session }) {
  const { activity, clock, contactRequests } = session;
  onStop(r, activity.startActivityTracking());
  const dialTimer = clock.setInterval(() => {
    if (r.stopped || !r.discoveryClient) return;
    r.lifecycle.reapZombies();
    r.lifecycle.dialContacts();
    r.lifecycle.relinkOwnDevices();
  }, dialIntervalMs);
  onStop(r, () => clock.clearInterval(dialTimer));
  // A retry carries the name as it is now: the user may have renamed
  // themselves since the request was made.
  contactRequests.retries.setContactRequestRetryCallback((peerId, displayName) => {
    r.discoveryClient?.sendContactRequest(peerId, r.identityRef.current?.display_name || displayName);
  });
  onStop(r, () => {
    contactRequests.retries.clearContactRequestRetries();
    contactRequests.retries.setContactRequestRetryCallback(null);
  });
  const unsubscribeNetworkChanges = session.networkChanges?.subscribe(() => {
    if (!r.stopped && r.discoveryClient) r.lifecycle.onNetworkChanged('the machine\'s network');
  });
  if (unsubscribeNetworkChanges) onStop(r, unsubscribeNetworkChanges);
  onStop(r, activity.subscribeLocalStatus(() => {
    const status = activity.getLocalStatus();
    if (status === 'online' || status === 'away') r.lifecycle.broadcastPresence();
  }));
}

// A peer removed as a contact (by either side, or on another own device) or
// blocked: what it was given ends, its folder grants and every transfer
// with it, and what it shared with the user is forgotten (a contact taken
// in again lists what it grants then). The native removal and block delete
// the grant rows themselves; a removal that came by sync leaves them to be
// revoked here.
function endPeerAccess(r, peerId, { elsewhere = false } = {}) {
  if (peerId === r.identityRef.current?.public_key) return;
  r.session.shares.dropPeerGrants(peerId, { revokeNatively: elsewhere });
  r.session.peerShares.forgetPeer(peerId);
  r.session.seenShares.forgetPeer(peerId);
  r.fileMgr.endTransfersWith(peerId);
}

/**
 * The start-up steps, in their order. Each is (r) -> a promise or a value;
 * false ends the start-up there.
 * @param session the session (commands, stores, keys, geo, log)
 * @param platform { createDiscoveryClient(peerId, displayName, handlers, geo) }
 * @param state the published state (state.js)
 */
export function startUpSteps({ session, platform, state }) {
  const { commands, contacts, blocklist, keys, log } = session;

  function loadMessages() {
    session.notifications.initNotificationPermission().catch(() => {});
    session.sounds.preloadMessageSound();
    return session.messageStore.loadRecentMessages();
  }
  const repairContacts = () => contacts.repairContacts();
  const loadContacts = () => contacts.loadContacts();
  const loadBlocklist = () => blocklist.loadBlocklist();
  const loadShares = () => sharing.loadShares(session);
  const migrateKnownPeers = () => contacts.migrateKnownPeersToContacts();
  const loadSyncStates = (r) => loadCrSyncStates(session, r.crSyncMap);

  function watchContacts(r) {
    blocklist.setBlockCallback((peerId) => {
      session.heldChats.drop(peerId);
      if (r.stopped) return;
      r.lifecycle.onBlocked(peerId);
      endPeerAccess(r, peerId);
    });
    onStop(r, () => blocklist.setBlockCallback(null));
    onStop(r, contacts.onContactRemoved((peerId, how) => {
      if (!r.stopped) endPeerAccess(r, peerId, how);
    }));
    // A contact deleted with its conversation leaves no transfer behind.
    onStop(r, contacts.onContactDeleted((peerId) => {
      if (!r.stopped) r.fileMgr.forgetTransfersWith(peerId);
    }));
    contacts.setContactChangeCallback(() => {
      pushSyncNotice(r.syncContext());
      scheduleContactSnapshots(r.syncContext());
    });
    onStop(r, () => contacts.setContactChangeCallback(null));
    // Accepted here, or on another own device: the link held here tells.
    let accepted = new Set(contacts.getAcceptedContacts().map((c) => c.peerId));
    onStop(r, contacts.subscribe(() => {
      if (r.stopped) return;
      answerAcceptedContacts(r.sendContext());
      sharing.listSharesToNewContacts(r.sendContext(), r.shareListed);
      // A contact deleted and taken in again (here or on another own
      // device) is not deleted anew by the notice that waited for it.
      const now = new Set(contacts.getAcceptedContacts().map((c) => c.peerId));
      const taken = Array.from(now).filter((peerId) => !accepted.has(peerId));
      accepted = now;
      for (const peerId of session.deleteOutbox.cancelContactDeletions(taken)) log.sync.info(`dropped the deletion waiting for ${peerId.slice(0, 8)}... — a contact again`);
    }));
  }

  async function readIdentity(r) {
    let identity;
    try {
      identity = await commands.getIdentityInfo();
    } catch (err) {
      log.auth.error('failed to read the identity:', err);
      return false;
    }
    if (r.stopped || !identity) return false;
    r.identityRef.current = identity;
    r.connMgr.setLocalPeerId(identity.public_key);
    state.publish({ identity });
  }

  async function readOwnKey(r) {
    try {
      const x25519 = String(await commands.getX25519PublicKey()).toLowerCase();
      r.ownX25519 = x25519;
      keys.seedOwnKey(r.identityRef.current.public_key, x25519);
      log.crypto.info('X25519 public key:', `${x25519.slice(0, 8)}...`);
    } catch (err) {
      log.crypto.warn('failed to derive X25519 key', err);
    }
  }

  async function ensureOwnContact(r) {
    const identity = r.identityRef.current;
    if (contacts.getContact(identity.public_key)) return;
    try {
      await contacts.addContact(identity.public_key, identity.display_name || 'You', 'accepted', 'outgoing');
    } catch (err) {
      log.db.warn('failed to ensure self-contact', err);
    }
  }

  const watchOwnName = (r) => watchOwnContactName(r, state);

  async function loadKnownKeys() {
    try {
      const rows = (await commands.dbGetAllKnownKeys()) ?? [];
      const n = keys.seedKnownKeys(rows);
      session.peerNames.seedPeerNames(rows);
      if (n > 0) log.crypto.info(`loaded ${n} known peer keys`);
    } catch (err) {
      log.crypto.warn('failed to load known keys', err);
    }
  }

  // Contacts pinned nothing here (they came from another own device, or
  // their key exchange has not come yet) open and seal with the key of
  // their peer id; so do the contacts that come later.
  function deriveContactKeys(r) {
    r.keysSeeded = true;
    const contactIds = () => contacts.getContacts().map((c) => c.peerId);
    onStop(r, contacts.subscribe(() => learnKeys(r, contactIds())));
    return keys.learnDerivedKeys(contactIds()).catch((err) => log.crypto.warn('failed to derive peer keys:', err));
  }

  async function readSiteId(r) {
    try {
      const siteId = await commands.dbGetSiteId();
      if (siteId) {
        r.localSiteId = siteId;
        log.sync.info('local site ID:', `${String(siteId).slice(0, 8)}...`);
      }
    } catch (err) {
      log.sync.warn('failed to generate site ID', err);
    }
  }

  function dialNode(r) {
    const identity = r.identityRef.current;
    const client = platform.createDiscoveryClient(identity.public_key, identity.display_name ?? '', nodeEvents(r, { session, state }), session.geo.getCachedGeo());
    r.discoveryClient = client;
    onStop(r, () => client.disconnect());
    client.connect();
  }

  async function sendGeo(r) {
    const location = await session.geo.detectGeo();
    if (location && !r.stopped) r.discoveryClient.updateGeo(location);
  }

  return [
    loadMessages,
    repairContacts,
    loadContacts,
    loadBlocklist,
    loadShares,
    migrateKnownPeers,
    loadSyncStates,
    watchContacts,
    readIdentity,
    readOwnKey,
    ensureOwnContact,
    watchOwnName,
    loadKnownKeys,
    deriveContactKeys,
    readSiteId,
    dialNode,
    sendGeo,
  ];
}
