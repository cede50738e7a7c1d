// The node's events in one network run: its answers to a dial, the peers'
// signals it relays (their nudges go to nudges.js), and the own-device
// roster. Each says who creates a connection and who offers on it.
import { ANSWERER, OFFERER, iceTimeoutMs } from '../../net/peer-connection.js';
import { deviceIdOfSelfKey, diffDeviceRoster, isSelfKey, offersToDevice, toSelfKey } from '../../net/presence.js';
import { id8 } from '../../platform/log.js';

// Live connections for keys that are no contact, own device or claimed agent.
export const maxStrangerConnections = 16;
// Candidates kept with an offer that waits for its contact's link to end.
export const maxWaitingCandidates = 32;

/**
 * @param run the network's record of the run (connMgr, identityRef, deviceId,
 *   selfRoster, claimingPeers), read at every use; `selfRoster` is kept here
 * @param reach the run's reachability of contacts
 * @param ownKey () -> the own peer id, or null
 * @param connections the run's connections (connections.js)
 * @param dialer the run's dial loop (dialer.js)
 * @param endLink (key, reason): ends a link (open-close.js)
 * @param onNudge (peerId, fromDeviceId): a peer's "reconnect-request"
 * @param onOwnDeviceNudge (deviceId): an own device's "reconnect-request"
 * @param probeDeparted (key, conn): asks an own device's link the node no
 *   longer lists for a sign of life
 */
export function createSignalling({ run, session, clock, log, reach, ownKey, connections, dialer, endLink, onNudge, onOwnDeviceNudge, probeDeparted }) {
  const { connMgr } = run;
  const { blocklist, presence } = session;
  const { getOrCreateConnection, getOrCreateSelfConnection, nodeSender, offer } = connections;
  // The newest offer of another device of a contact, with the candidates
  // that followed it, kept while the contact's link stands with its other
  // device: contact key -> { deviceId, at, signals }. Ignored while that
  // link stands, they are answered once it ends (its device gone, say): the
  // offering device links then, not after its attempt timed out.
  const waitingOffers = new Map();

  function keepWaiting(key, deviceId, payload) {
    if (payload.type === 'offer') {
      waitingOffers.set(key, { deviceId, at: clock.now(), signals: [payload] });
      return;
    }
    const waiting = waitingOffers.get(key);
    if (payload.type === 'ice-candidate' && waiting?.deviceId === deviceId && waiting.signals.length <= maxWaitingCandidates) {
      waiting.signals.push(payload);
    }
  }

  // The link of `key` ended: an offer that waited for it is answered, unless
  // the key has a connection again or the offer is older than its side's
  // attempt lives.
  function takeUpWaitingOffer(key) {
    const waiting = waitingOffers.get(key);
    if (!waiting) return;
    waitingOffers.delete(key);
    if (connMgr.get(key) || clock.now() - waiting.at >= iceTimeoutMs) return;
    log.info(`answering the waiting offer of another device of ${id8(key)}...`);
    for (const payload of waiting.signals) onSignal(key, payload, waiting.deviceId);
  }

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
      if (payload.type === 'reconnect-request') {
        onOwnDeviceNudge(fromDeviceId);
        return;
      }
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
    if (connections.isStranger(fromPeerId) && !existing?.isAlive && connections.liveStrangerCount() >= maxStrangerConnections) {
      log.warn(`too many links to peers that are not contacts — dropping signal from ${id8(fromPeerId)}...`);
      return;
    }
    const heldBy = connections.deviceOf(fromPeerId);
    // Another device may take the link over with an offer only while it is
    // not open; its answers and candidates belong to no link of this side.
    if (existing && fromDeviceId && heldBy && heldBy !== fromDeviceId && (existing.isOpen || payload.type !== 'offer')) {
      log.debug(`ignored a signal from another device of ${id8(fromPeerId)}... — the link is with its device ${id8(heldBy)}...`);
      if (existing.isOpen) keepWaiting(fromPeerId, fromDeviceId, payload);
      return;
    }
    // A device whose offer waited got through by itself.
    if (waitingOffers.get(fromPeerId)?.deviceId === fromDeviceId) waitingOffers.delete(fromPeerId);
    closeIfNewSession(fromPeerId, payload);
    const { conn } = getOrCreateConnection(fromPeerId, nodeSender(fromPeerId), ANSWERER);
    connections.pinDevice(fromPeerId, fromDeviceId);
    conn.handleSignal(payload).catch((err) => log.error('handleSignal failed:', err));
  }

  // An offer of another session than the one the key's connection holds (the
  // peer restarted, or dropped its side unseen) is answered on a fresh
  // connection: applied to the old one it would be taken for a
  // renegotiation of a session the peer no longer has.
  function closeIfNewSession(key, payload) {
    const conn = connMgr.get(key);
    if (conn?.isNewSession?.(payload) === true) dialer.closeStaleLink(key, 'new session offered', 'offering', 'new-session');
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
        probeDeparted(key, conn);
      } else {
        log.info(`self-device ${id8(id)}... offline — closing link`);
        endLink(key, 'roster');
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

  return { onConnectResult, onSignal, onSelfDevices, takeUpWaitingOffer, forgetWaitingOffers: () => waitingOffers.clear() };
}
