// The connection lifecycle of one network run: who creates a connection and
// offers, what goes out when it opens, what happens when it closes, the dial
// loop over the contacts, the reaping of dead links, the peers' nudges and
// the own-device roster.
//
// `run` is the network's record of the run (lib/protocol/network.js): connMgr,
// discoveryClient, identityRef, ownX25519, deviceId, selfRoster, typingMgr,
// fileMgr, bridgeRef, claimingPeers, the context makers and the session.
import { handlePeerMessage } from './peer-protocol.js';
import { wire } from '../net/wire.js';
import { ANSWERER, OFFERER } from '../net/peer-connection.js';
import { deviceIdOfSelfKey, diffDeviceRoster, isSelfKey, offersToDevice, toSelfKey } from '../net/presence.js';
import { sendKeyExchange } from '../net/keys.js';
import { sendContactOpenSteps } from '../net/contact-protocol.js';
import { claimLinkLost, isOwnedAgent, sendClaimRequest } from '../net/agent-claims.js';
import { knownServersMessage } from '../net/known-servers.js';
import { requestChanges } from '../sync/change-sync.js';
import { sendContactSnapshot } from '../sync/contact-snapshot.js';
import { sharesGrantedTo } from '../files/folder-sharing.js';
import { flushUndeliveredMessages } from '../messaging/send.js';
import { makePeerSender } from '../net/peer-sender.js';
import { createReachability } from '../net/reachability.js';

export const firstDialRetryMs = 2000;
export const maxDialRetryMs = 60000;
export const zombieGraceMs = 6000;
export const nudgeSpacingMs = 3000;
export const nudgeWindowMs = 10000;
export const maxNudgesPerWindow = 5;
// A negotiation this young is not torn down for a nudge: both sides nudge on
// their first dial and would each drop the other's offer.
export const youngConnectionMs = 15000;
// Live connections for keys that are no contact, own device or claimed agent.
export const maxStrangerConnections = 16;
// A link that has carried nothing from its peer this long is asked for a
// sign of life ("presence", which every peer of this program answers); one
// that gives none within probeAnswerMs, and whose transport was not heard
// from meanwhile either, is closed and its peer counts as offline, so a
// vanished peer's messages queue again. A peer of another program need not
// answer a presence, but its WebRTC stack keeps answering the transport's
// connectivity checks while it lives.
export const silentLinkMs = 15000;
export const probeAnswerMs = 5000;
// A nudge that comes from the very device a healthy-looking link is with
// says that device has lost its side of the link (it restarted: a device
// with the link open does not dial). The probe it calls for is answered
// within this long by a device that still has the link.
export const restartProbeMs = 1000;
// A probe still in this side's own send buffer (a large transfer ahead of
// it) has not reached the peer: its answer is waited for up to this long.
export const probeBufferedMs = 30000;

const id8 = (key) => String(key).slice(0, 8);

export function createLifecycle(run) {
  const { session, connMgr } = run;
  const { blocklist, clock, contacts, presence, servers } = session;
  const log = session.log.webrtc;
  const dialStates = new Map(); // contact peer id -> { nextAttemptAt, attempts }
  const unhealthySince = new Map(); // connection key -> ms
  const nudgeSent = new Map(); // peer id -> ms
  const nudgeAccepted = new Map(); // peer id -> ms
  let recentNudges = [];
  let dialCursor = null; // the contact the last dial pass served last
  const liveness = new Map(); // connection key -> { conn, heardAt, probedAt, timer }
  // Keys to which this side sent a presence of its own (not an answer) that
  // no presence from the peer has followed yet.
  const presenceUnanswered = new Set();
  // Contacts online at the node that no link reaches yet; connections whose
  // channel opened, to tell a failed attempt from a link that ended.
  const reach = createReachability({ clock });
  const openedConns = new WeakSet();

  // The device of a contact that each contact link is with, from the first
  // signal the link got. A contact signed in on two devices offers from both:
  // under one key each offer would end the other device's link, over and
  // over, and the node would route this side's signals to whichever device
  // signalled last. So a link's signals go to its own device, and while the
  // link is open the other devices' signals are ignored.
  const linkDevices = new Map(); // contact key -> device id

  const ownKey = () => run.identityRef.current?.public_key ?? null;
  const nodeSender = (peerId) => (payload) => run.discoveryClient?.sendSignal(peerId, payload, linkDevices.get(peerId));

  // ---- connections ---------------------------------------------------------------

  // -> { conn, created }: `created` when this call made the connection (so
  // only then is it this side's to offer on).
  function getOrCreateConnection(key, sendSignal, role) {
    const before = connMgr.get(key);
    let self = null;
    const handlers = {
      onTrack: (event) => run.bridgeRef.current?.handleTrack(key, event),
      onOpen: () => openSequence(key, self),
      onClose: (reason) => onClose(key, self, reason),
      onMessage: (text) => {
        heardFrom(key, self);
        handlePeerMessage(run.peerMessageContext(self), key, text).catch((err) => log.error('unhandled error in message handler:', err));
      },
    };
    const conn = connMgr.getOrCreate(key, sendSignal, handlers, role);
    const created = conn !== before;
    // An attempt replaced before its channel ever opened failed too.
    if (created && before && !openedConns.has(before)) reach.attemptFailed(key);
    if (created) {
      self = conn;
      linkDevices.delete(key);
    }
    return { conn, created };
  }

  function getOrCreateSelfConnection(deviceId, role) {
    const own = ownKey();
    const client = run.discoveryClient;
    if (!own || !client) return null;
    return getOrCreateConnection(toSelfKey(deviceId), (payload) => client.sendSignal(own, payload, deviceId), role);
  }

  function offer(conn, failure) {
    Promise.resolve()
      .then(() => conn.createOffer())
      .catch((err) => log.error(failure, err));
  }

  // What a closed link leaves behind, whichever side closed it.
  function cleanUpPeer(key) {
    run.typingMgr.clearPeer(key);
    run.fileMgr.markErrorForPeer(key);
    session.keys.forgetPeerVersion(key);
    run.bridgeRef.current?.cleanupForPeer(key);
    presence.clearPeerPresence(key);
    stopWatching(key);
    linkDevices.delete(key);
    if (isSelfKey(key)) session.ownLinks.forget(key);
    if (run.claimingPeers.has(key)) claimLinkLost(run.claimContext(), key);
  }

  // This side ends a link (reaped, nudged, switched away, blocked, roster):
  // no onClose follows, so the clean-up runs here.
  function dropLink(key, { explicit = false } = {}) {
    const conn = connMgr.get(key);
    if (explicit) connMgr.closeAndRemove(key);
    else if (conn) {
      connMgr.retryScheduler.cancel(key);
      conn.close();
      connMgr.delete(key);
    }
    unhealthySince.delete(key);
    cleanUpPeer(key);
  }

  // A link this side ends because its peer started a new session or stopped
  // answering: the peer's side is gone, so this one is closed with the
  // clean-up a close report would bring, and a contact is dialled again.
  // `peer` says what the peer itself told meanwhile: "offering" (its offer
  // is answered next, nothing to dial) or "online" (it nudged: as good as
  // the node's answer to a dial).
  function closeStaleLink(key, why, peer = null) {
    log.info(`closed stale link to ${id8(key)}... (${why})`);
    dropLink(key);
    connMgr.notifyConnectionsChanged();
    if (isSelfKey(key)) return;
    if (peer === 'online') takeAsOnline(key);
    else if (peer === 'offering') dialStates.set(key, { nextAttemptAt: clock.now() + firstDialRetryMs, attempts: 1 });
    else {
      dialStates.delete(key);
      dialContacts();
    }
  }

  // A contact that told through the node that it is online (its nudge came
  // from its own session there): taken as the answer to a connect-to-peer,
  // which spares a request of the few the node allows a minute (a peer that
  // restarts often would use them up) and a round trip. The dial loop asks
  // the node only if no link came of it by its next attempt.
  function takeAsOnline(peerId) {
    dialStates.set(peerId, { nextAttemptAt: clock.now() + firstDialRetryMs, attempts: 1 });
    onConnectResult({ targetPeerId: peerId, connected: true });
  }

  // ---- liveness ------------------------------------------------------------------

  function sendPresence(key, conn, { answer = false } = {}) {
    if (!answer) presenceUnanswered.add(key);
    conn.send(wire({ type: 'presence', status: session.activity.getLocalStatus(), nativeVoice: run.usesNativeTransport }));
  }

  function watchLink(key, conn) {
    const old = liveness.get(key);
    if (old) clock.clearTimeout(old.timer);
    const entry = { conn, heardAt: clock.now(), probedAt: null, timer: null };
    liveness.set(key, entry);
    entry.timer = clock.setTimeout(() => checkLink(key, entry), silentLinkMs);
  }

  function stopWatching(key) {
    clock.clearTimeout(liveness.get(key)?.timer);
    liveness.delete(key);
    presenceUnanswered.delete(key);
  }

  function heardFrom(key, conn) {
    const entry = liveness.get(key);
    if (!entry || entry.conn !== conn) return;
    entry.heardAt = clock.now();
    entry.probedAt = null;
  }

  function transportChecks(conn) {
    return Promise.resolve(conn.transportChecks?.() ?? null).catch(() => null);
  }

  // Whether some candidate pair carried more of the peer's checks than at the probe.
  function transportHeardSince(before, now) {
    return before !== null && now !== null && Object.keys(now).some((pair) => pair in before && now[pair] > before[pair]);
  }

  // `nudged`: the probe answers a nudge of the link's peer.
  function probeLink(key, entry, answerMs = probeAnswerMs, nudged = false) {
    entry.probedAt = clock.now();
    entry.nudged = nudged;
    entry.transportAtProbe = transportChecks(entry.conn);
    sendPresence(key, entry.conn);
    clock.clearTimeout(entry.timer);
    entry.timer = clock.setTimeout(() => checkLink(key, entry), answerMs);
  }

  async function checkLink(key, entry) {
    if (liveness.get(key) !== entry) return;
    if (connMgr.get(key) !== entry.conn || !entry.conn.isOpen) {
      liveness.delete(key);
      return;
    }
    if (entry.probedAt !== null) {
      if ((entry.conn.bufferedAmount ?? 0) > 0 && clock.now() - entry.probedAt < probeBufferedMs) {
        entry.timer = clock.setTimeout(() => checkLink(key, entry), probeAnswerMs);
        return;
      }
      const [before, now] = await Promise.all([entry.transportAtProbe, transportChecks(entry.conn)]);
      if (liveness.get(key) !== entry) return;
      if (entry.probedAt !== null && transportHeardSince(before, now)) heardFrom(key, entry.conn);
      if (entry.probedAt !== null) {
        liveness.delete(key);
        closeStaleLink(key, 'probe unanswered', entry.nudged ? 'online' : null);
        return;
      }
    }
    const silent = clock.now() - entry.heardAt;
    if (silent < silentLinkMs) entry.timer = clock.setTimeout(() => checkLink(key, entry), silentLinkMs - silent);
    else probeLink(key, entry);
  }

  function broadcastPresence() {
    for (const key of connMgr.getConnectedPeerIds()) sendPresence(key, connMgr.get(key));
  }

  // A "presence" from the peer is answered with one, unless it follows one
  // of this side's own: then it is the answer (or crossed it). Answers are
  // never answered, so a probe gets one reply and nothing bounces.
  function onPeerPresence(key) {
    if (presenceUnanswered.delete(key)) return;
    const conn = connMgr.get(key);
    if (conn?.isOpen) sendPresence(key, conn, { answer: true });
  }

  // Neither a contact the user took in, an own device nor a claimed agent: a
  // pending incoming request counts as a stranger too.
  function isStranger(key) {
    if (isSelfKey(key) || run.claimingPeers.has(key) || isOwnedAgent(session.storage, key)) return false;
    return contacts.isStranger(key);
  }

  function liveStrangerCount() {
    let n = 0;
    for (const [key, conn] of connMgr.connections) if (conn.isAlive && isStranger(key)) n += 1;
    return n;
  }

  // ---- node events ---------------------------------------------------------------

  function onConnectResult({ targetPeerId, connected }) {
    if (!connMgr.get(targetPeerId)?.isOpen) {
      reach.nodeSaid(targetPeerId, connected);
      connMgr.notifyConnectionsChanged();
    }
    if (!connected) {
      presence.clearConnecting(targetPeerId);
      return;
    }
    const own = ownKey();
    if (!own || targetPeerId === own || connMgr.get(targetPeerId)?.isOpen) return;
    // The contact keeps its link to the device that linked first: while
    // another own device holds it, an offer from here would only be ignored.
    if (session.ownLinks.isLinkedElsewhere(targetPeerId) && !run.claimingPeers.has(targetPeerId)) {
      presence.clearConnecting(targetPeerId);
      log.debug(`contact ${id8(targetPeerId)}... is linked to another own device`);
      return;
    }
    if (!run.claimingPeers.has(targetPeerId) && own <= targetPeerId) {
      log.debug(`contact ${id8(targetPeerId)}... online, waiting for them to initiate`);
      return;
    }
    log.info(`contact ${id8(targetPeerId)}... is online, initiating connection`);
    const { conn, created } = getOrCreateConnection(targetPeerId, nodeSender(targetPeerId), OFFERER);
    if (created) offer(conn, 'createOffer failed:');
  }

  function onSignal(fromPeerId, payload, fromDeviceId) {
    if (blocklist.isBlocked(fromPeerId)) return;
    const own = ownKey();
    if (fromPeerId === own && fromDeviceId && fromDeviceId !== run.deviceId) {
      closeIfNewSession(toSelfKey(fromDeviceId), payload);
      const link = getOrCreateSelfConnection(fromDeviceId, ANSWERER);
      link?.conn.handleSignal(payload).catch((err) => log.error('self-device handleSignal failed:', err));
      return;
    }
    if (payload.type === 'reconnect-request') {
      onNudge(fromPeerId, fromDeviceId);
      return;
    }
    const existing = connMgr.get(fromPeerId);
    if (isStranger(fromPeerId) && !existing?.isAlive && liveStrangerCount() >= maxStrangerConnections) {
      log.warn(`too many links to peers that are not contacts — dropping signal from ${id8(fromPeerId)}...`);
      return;
    }
    const heldBy = linkDevices.get(fromPeerId);
    // Another device may take the link over with an offer only while it is
    // not open; its answers and candidates belong to no link of this side.
    if (existing && fromDeviceId && heldBy && heldBy !== fromDeviceId && (existing.isOpen || payload.type !== 'offer')) {
      log.debug(`ignored a signal from another device of ${id8(fromPeerId)}... — the link is with its device ${id8(heldBy)}...`);
      return;
    }
    closeIfNewSession(fromPeerId, payload);
    const { conn } = getOrCreateConnection(fromPeerId, nodeSender(fromPeerId), ANSWERER);
    if (fromDeviceId && !linkDevices.has(fromPeerId)) linkDevices.set(fromPeerId, fromDeviceId);
    conn.handleSignal(payload).catch((err) => log.error('handleSignal failed:', err));
  }

  // An offer of another session than the one the key's connection holds (the
  // peer restarted, or dropped its side unseen) is answered on a fresh
  // connection: applied to the old one it would be taken for a
  // renegotiation of a session the peer no longer has.
  function closeIfNewSession(key, payload) {
    const conn = connMgr.get(key);
    if (conn?.isNewSession?.(payload) === true) closeStaleLink(key, 'new session offered', 'offering');
  }

  function onSelfDevices(deviceIds) {
    if (!run.identityRef.current) return;
    // A device kept for its open link is not on the roster, but a roster
    // without it still weighs that link again.
    const known = new Set(run.selfRoster);
    for (const key of connMgr.getConnectedPeerIds()) if (isSelfKey(key)) known.add(deviceIdOfSelfKey(key));
    const { roster, removed } = diffDeviceRoster(known, deviceIds, run.deviceId);
    run.selfRoster = roster;
    for (const id of removed) {
      const key = toSelfKey(id);
      const conn = connMgr.get(key);
      // The link stays while it is healthy, but the device leaves the
      // roster: once that link is gone, nothing offers to a device the node
      // no longer lists. Should the device come back, the link may be one
      // its new session does not have: it is not restarted.
      if (conn?.isOpen && conn.isHealthy) {
        conn.restartsIce = false;
        log.info(`self-device ${id8(id)}... dropped from roster but link healthy — keeping`);
      } else {
        log.info(`self-device ${id8(id)}... offline — closing link`);
        dropLink(key, { explicit: true });
      }
    }
    // Every listed device without an open link, not only the new ones: one
    // kept while its link still looked healthy may have lost that link since
    // (reaped), and only this side's offer brings it back.
    for (const id of roster) {
      const key = toSelfKey(id);
      if (connMgr.get(key)?.isOpen) continue;
      connMgr.clearExplicitClose(key);
      if (offersToDevice(run.deviceId, id)) {
        log.info(`self-device ${id8(id)}... online — offering`);
        const link = getOrCreateSelfConnection(id, OFFERER);
        if (link?.created) offer(link.conn, 'self-device createOffer failed:');
      } else {
        log.info(`self-device ${id8(id)}... online — awaiting its offer`);
      }
    }
    connMgr.notifyConnectionsChanged();
  }

  function onNudge(peerId, fromDeviceId) {
    const contact = contacts.getContact(peerId);
    if (!contact || !(contact.status === 'accepted' || contact.direction === 'outgoing')) return;
    const conn = connMgr.get(peerId);
    // A link that looks healthy is not dropped for a nudge, which the node
    // could forge. It is asked for a sign of life instead, and closed only
    // when none comes: the nudging peer may have restarted, leaving this side
    // of the link open to nobody.
    if (conn?.isOpen && conn.isHealthy) {
      const entry = liveness.get(peerId);
      const fromLinkDevice = fromDeviceId !== undefined && fromDeviceId === linkDevices.get(peerId);
      if (entry?.conn === conn && entry.probedAt === null) probeLink(peerId, entry, fromLinkDevice ? restartProbeMs : probeAnswerMs, true);
      return;
    }
    const now = clock.now();
    // Only a negotiation is spared for being young: an open link whose
    // transport stopped answering is the stale side of one the peer lost.
    if (conn?.isAlive && !conn.isOpen && now - conn.createdAt < youngConnectionMs) return;
    if (now - (nudgeAccepted.get(peerId) ?? -Infinity) < nudgeSpacingMs) return;
    recentNudges = recentNudges.filter((t) => now - t <= nudgeWindowMs);
    if (recentNudges.length >= maxNudgesPerWindow) {
      log.warn('reconnect-request rate cap hit — ignoring nudge (possible forged server)');
      return;
    }
    recentNudges.push(now);
    nudgeAccepted.set(peerId, now);
    // Only a link that opened (and was watched since) is a stale link: an
    // attempt still negotiating is dropped without that word.
    const opened = conn !== undefined && liveness.get(peerId)?.conn === conn;
    log.info(`reconnect-request from ${id8(peerId)}... — ${opened ? 'dropping stale link and re-pairing' : 're-pairing'}`);
    if (conn) {
      dropLink(peerId);
      connMgr.notifyConnectionsChanged();
    }
    unhealthySince.delete(peerId);
    presence.markConnecting(peerId);
    takeAsOnline(peerId);
  }

  // ---- open and close --------------------------------------------------------------

  async function openSequence(key, conn) {
    log.info(`data channel open with ${id8(key)}...`);
    openedConns.add(conn);
    reach.opened(key);
    connMgr.retryScheduler.reset(key);
    presence.clearConnecting(key);
    unhealthySince.delete(key);
    connMgr.notifyConnectionsChanged();
    if (!connMgr.get(key)) return;
    watchLink(key, conn);

    const send = (message) => conn.send(wire(message));
    const sendContext = run.sendContext();
    // Signed before anything else goes out, so the key is the first message.
    await sendKeyExchange(sendContext, key, run.ownX25519, conn, (text) => conn.send(text));
    if (!conn.isOpen) return;

    requestChanges(run.syncContext(), key);
    if (isSelfKey(key)) {
      sendContactSnapshot(run.syncContext(), key);
      run.reportLinks?.(conn);
    } else releaseHeld(key, conn);
    const known = knownServersMessage(servers);
    if (known) send(known);
    sendContactOpenSteps(sendContext, key, send);
    const status = session.activity.getLocalStatus();
    if (status === 'online' || status === 'away') sendPresence(key, conn);
    if (run.claimingPeers.has(key)) sendClaimRequest(run.claimContext(), key, send);
    const shares = sharesGrantedTo(session, isSelfKey(key) ? ownKey() : key);
    if (shares.length > 0) send({ type: 'share-list', shares });
    for (const transfer of run.fileMgr.getResumableTransfers(key)) run.fileMgr.requestResume(transfer.fileId);
  }

  // The open sequence's steps that wait for the link to prove who is on it:
  // the delete outbox, then the queued messages and those that went out
  // before without a receipt (each record goes on a link once), once both sides' key
  // exchanges crossed `link` (run when the own one went out and when the
  // peer's verified, whichever comes last, as long as `link` is the key's).
  function releaseHeld(key, link) {
    if (isSelfKey(key) || connMgr.get(key) !== link || !link.isOpen || !session.keys.isLinkProven(link)) return;
    const sendContext = run.sendContext();
    session.deleteOutbox.flushDeleteOutbox(key, makePeerSender(sendContext, key));
    flushUndeliveredMessages(sendContext, key);
  }

  // A link to an own device the node lists is offered again by the side
  // that offers, whether it closed or this side reaped it: the other side
  // only awaits, and the node lists the device anew only when the devices
  // change, which they need not (it may have come back before this side
  // saw its old link die).
  function reofferOwnDevice(key) {
    const device = deviceIdOfSelfKey(key);
    if (connMgr.wasExplicitlyClosed(key) || !run.selfRoster.has(device) || !offersToDevice(run.deviceId, device)) return;
    const { retryScheduler } = connMgr;
    retryScheduler.scheduleRetry(key, () => {
      if (!run.selfRoster.has(device) || connMgr.wasExplicitlyClosed(key)) {
        retryScheduler.cancel(key);
        connMgr.notifyConnectionsChanged();
        return;
      }
      if (connMgr.get(key)?.isOpen) return;
      log.info(`self-device ${id8(device)}... link dropped — re-offering`);
      const link = getOrCreateSelfConnection(device, OFFERER);
      if (link?.created) offer(link.conn, 'self-device re-offer failed:');
    });
    connMgr.notifyConnectionsChanged();
  }

  function onClose(key, conn, reason) {
    log.info(`data channel closed with ${id8(key)}...${reason ? ` (${reason})` : ''}`);
    if (conn && !openedConns.has(conn)) reach.attemptFailed(key);
    // The transport under a closed channel goes too: left to itself it
    // could fail later and report this close a second time.
    conn?.close();
    // A connection already replaced under the key leaves the key's state,
    // which now belongs to its successor, alone.
    const current = connMgr.get(key);
    if (current && current !== conn) return;
    if (current) connMgr.delete(key);
    connMgr.notifyConnectionsChanged();
    unhealthySince.delete(key);
    cleanUpPeer(key);
    if (isSelfKey(key)) {
      reofferOwnDevice(key);
      return;
    }

    const { retryScheduler } = connMgr;
    const accepted = () => contacts.getContact(key)?.status === 'accepted';
    if (connMgr.wasExplicitlyClosed(key) || !accepted() || !run.discoveryClient) return;
    retryScheduler.scheduleRetry(key, () => {
      if (!accepted()) {
        retryScheduler.cancel(key);
        connMgr.notifyConnectionsChanged();
        return;
      }
      log.debug(`contact ${id8(key)}... dropped — re-attempting connect`);
      retryScheduler.cancel(key);
      dialContacts();
    });
    connMgr.notifyConnectionsChanged();
  }

  // ---- dial loop and reaping ---------------------------------------------------------

  function dialContacts() {
    const client = run.discoveryClient;
    if (!client || !client.isRegistered) return;
    const own = ownKey();
    const open = connMgr.getConnectedPeerIds();
    const candidates = contacts
      .getContacts()
      .filter((c) => c.peerId !== own && !blocklist.isBlocked(c.peerId))
      .filter((c) => c.status === 'accepted' || (c.status === 'pending' && c.direction === 'outgoing'));
    // Each pass starts after the contact the last one served, so that with
    // more contacts than the node lets us ask for at once, all get their turn.
    const at = candidates.findIndex((c) => c.peerId === dialCursor);
    const ordered = at < 0 ? candidates : [...candidates.slice(at + 1), ...candidates.slice(0, at + 1)];
    const now = clock.now();
    // A contact another own device is linked to is reachable: through it.
    reach.keepOnly(new Set(candidates.map((c) => c.peerId).filter((p) => !session.ownLinks.isLinkedElsewhere(p))));
    for (const { peerId } of ordered) {
      // Linked here, or to another own device (which the contact keeps).
      if (open.has(peerId) || session.ownLinks.isLinkedElsewhere(peerId)) {
        dialStates.delete(peerId);
        presence.clearConnecting(peerId);
        continue;
      }
      if (connMgr.isReconnecting(peerId)) continue;
      const state = dialStates.get(peerId) ?? { nextAttemptAt: 0, attempts: 0 };
      if (now < state.nextAttemptAt) continue;
      if (state.attempts === 0) presence.markConnecting(peerId);
      // Refused by the client's throttle: not an attempt, due again next pass.
      if (!client.connectToPeer(peerId)) continue;
      dialCursor = peerId;
      if (state.attempts === 0 && now - (nudgeSent.get(peerId) ?? -Infinity) >= nudgeSpacingMs) {
        nudgeSent.set(peerId, now);
        client.sendSignal(peerId, { type: 'reconnect-request' });
      }
      state.attempts += 1;
      state.nextAttemptAt = now + Math.min(firstDialRetryMs * 2 ** (state.attempts - 1), maxDialRetryMs);
      dialStates.set(peerId, state);
    }
    // The time rule of the unreachable set moves with the passes.
    connMgr.notifyConnectionsChanged();
  }

  // The network changed (a new interface, the node's connection back): a
  // path that every attempt lacked may be there now, so the back-off of the
  // attempts before is forgotten and the contacts are dialled at once.
  function onNetworkChanged(why) {
    log.info(`network changed (${why}) — dialling contacts again at once`);
    // Attempts still negotiating gathered their addresses before the change.
    for (const [key, conn] of Array.from(connMgr.connections)) if (!conn.isOpen && !isSelfKey(key)) dropLink(key);
    dialStates.clear();
    nudgeSent.clear();
    for (const key of connMgr.getReconnectingPeerIds()) if (!isSelfKey(key)) connMgr.retryScheduler.cancel(key);
    reapZombies(true);
    dialContacts();
  }

  function reapZombies(force = false) {
    const now = clock.now();
    let reaped = false;
    const open = connMgr.getConnectedPeerIds();
    for (const key of Array.from(unhealthySince.keys())) if (!open.has(key)) unhealthySince.delete(key);
    for (const key of open) {
      const conn = connMgr.get(key);
      if (conn.isHealthy) {
        unhealthySince.delete(key);
        continue;
      }
      if (!unhealthySince.has(key)) unhealthySince.set(key, now);
      if (!force && now - unhealthySince.get(key) < zombieGraceMs) continue;
      log.info(`reaping zombie connection to ${id8(key)}... (open but ICE dead) — will re-pair`);
      dropLink(key);
      presence.clearConnecting(key);
      if (isSelfKey(key)) reofferOwnDevice(key);
      reaped = true;
    }
    if (reaped) connMgr.notifyConnectionsChanged();
    return reaped;
  }

  // ---- the node switch and the block callback -------------------------------------------

  // Every link closes without a retry; the dial loop pairs them again on the
  // new node once its challenge is answered.
  function closeAllLinks() {
    for (const key of Array.from(connMgr.connections.keys())) cleanUpPeer(key);
    connMgr.closeAll();
    unhealthySince.clear();
  }

  // An attempt to link to a contact that another own device turned out to
  // hold the link to is given up: the contact ignores it while that link
  // stands, and would take it up only after.
  function yieldToOwnDevices() {
    let dropped = false;
    for (const peerId of session.ownLinks.linkedElsewhere()) {
      const conn = connMgr.get(peerId);
      if (!conn || conn.isOpen) continue;
      log.info(`gave up linking to ${id8(peerId)}... — another own device holds its link`);
      dropLink(peerId);
      presence.clearConnecting(peerId);
      dropped = true;
    }
    if (dropped) connMgr.notifyConnectionsChanged();
  }

  // The clean-up ends any call with the peer before its link closes.
  function onBlocked(peerId) {
    dropLink(peerId, { explicit: true });
    dialStates.delete(peerId);
    connMgr.notifyConnectionsChanged();
  }

  return {
    getOrCreateConnection,
    getOrCreateSelfConnection,
    onConnectResult,
    onSignal,
    onSelfDevices,
    dialContacts,
    reapZombies,
    closeAllLinks,
    onBlocked,
    yieldToOwnDevices,
    releaseHeld,
    onPeerPresence,
    broadcastPresence,
    onNetworkChanged,
    unreachablePeerIds: () => {
      const peers = reach.peers();
      for (const peer of session.ownLinks.linkedElsewhere()) peers.delete(peer);
      return peers;
    },
  };
}
