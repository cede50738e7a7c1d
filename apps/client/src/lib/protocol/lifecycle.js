// The connection lifecycle of one network run: who creates a connection and
// offers, what goes out when it opens, what happens when it ends, the dial
// loop over the contacts, the reaping of dead links, the peers' nudges and
// the own-device roster. Each of these is a part of its own under
// lifecycle/, owning its own state; a link's states and the reasons it ends
// are one table (lifecycle/link-states.js). This file puts the parts
// together and handles what spans them (the node switch, a block, the
// unreachable list).
//
// `run` is the network's record of the run (lib/protocol/network.js): connMgr,
// discoveryClient, identityRef, ownX25519, deviceId, selfRoster, typingMgr,
// fileMgr, bridgeRef, claimingPeers, the context makers and the session.
import { createReachability } from '../net/reachability.js';
import { createConnections } from './lifecycle/connections.js';
import { createLiveness } from './lifecycle/liveness.js';
import { createDialer } from './lifecycle/dialer.js';
import { createSignalling } from './lifecycle/signalling.js';
import { createNudges } from './lifecycle/nudges.js';
import { createOpenClose } from './lifecycle/open-close.js';
import { createOwnDevices } from './lifecycle/own-devices.js';
import { createLinkStates } from './lifecycle/link-states.js';
import { id8 } from '../platform/log.js';

export { firstDialRetryMs, maxDialRetryMs, nudgeSpacingMs } from './lifecycle/dialer.js';
export { probeAnswerMs, probeBufferedMs, restartProbeMs, silentLinkMs, zombieGraceMs } from './lifecycle/liveness.js';
export { maxStrangerConnections } from './lifecycle/signalling.js';
export { maxNudgesPerWindow, nudgeWindowMs, youngConnectionMs } from './lifecycle/nudges.js';
export { ownDeviceAttemptMs } from './lifecycle/own-devices.js';

export function createLifecycle(run) {
  const { session, connMgr } = run;
  const { clock, presence } = session;
  const log = session.log.webrtc;
  // Contacts online at the node that no link reaches yet.
  const reach = createReachability({ clock });
  const ownKey = () => run.identityRef.current?.public_key ?? null;
  const links = createLinkStates();
  const shared = { run, session, clock, log, links, reach, ownKey };

  // Each part ends a link through endLink, and open-close.js, made last,
  // tells the others; the few calls into a part made further down go
  // through its name, which is bound by the time any event comes.
  const endLink = (key, reason, conn) => openClose.endLink(key, reason, conn);
  const connections = createConnections({
    ...shared,
    onOpen: (key, conn) => openClose.openSequence(key, conn),
    onClose: (key, conn, reason) => endLink(key, reason, conn),
    onHeard: (key, conn) => liveness.heardFrom(key, conn),
  });
  const liveness = createLiveness({
    ...shared,
    endLink,
    closeStaleLink: (key, why, peer, reason) => dialer.closeStaleLink(key, why, peer, reason),
  });
  const dialer = createDialer({
    ...shared,
    endLink,
    reapZombies: liveness.reapZombies,
    onConnectResult: (result) => signalling.onConnectResult(result),
  });
  const nudges = createNudges({ ...shared, connections, liveness, dialer, endLink });
  const ownDevices = createOwnDevices({ ...shared, connections, endLink, probeDeparted: liveness.probeDeparted });
  const signalling = createSignalling({
    ...shared,
    connections,
    dialer,
    endLink,
    onNudge: nudges.onNudge,
    onOwnDeviceNudge: ownDevices.onOwnDeviceNudge,
    probeDeparted: liveness.probeDeparted,
  });
  const openClose = createOpenClose({ ...shared, connections, liveness, signalling, dialer, ownDevices });

  // ---- the node switch and the block callback -------------------------------------------

  // Every link closes without a retry; the dial loop pairs them again on the
  // new node once its challenge is answered.
  function closeAllLinks() {
    // An offer that came through the old node is not answered through the new.
    signalling.forgetWaitingOffers();
    for (const key of Array.from(connMgr.connections.keys())) endLink(key, 'node-switch');
    connMgr.closeAll();
    liveness.forgetAllUnhealthy();
  }

  // The contacts other own devices held links to, as last told.
  let heldElsewhere = new Set();

  // The own devices told a change of their links. An attempt to link to a
  // contact that another own device turned out to hold the link to is given
  // up: the contact ignores it while that link stands, and would take it up
  // only after. A contact whose link another own device no longer holds (it
  // let the link go, or it is gone itself) is dialled at once.
  function yieldToOwnDevices() {
    const now = session.ownLinks.linkedElsewhere();
    const released = Array.from(heldElsewhere).filter((peerId) => !now.has(peerId));
    heldElsewhere = now;
    let dropped = false;
    for (const peerId of now) {
      const conn = connMgr.get(peerId);
      if (!conn || conn.isOpen) continue;
      log.info(`gave up linking to ${id8(peerId)}... — another own device holds its link`);
      endLink(peerId, 'elsewhere');
      presence.clearConnecting(peerId);
      dropped = true;
    }
    if (dropped) connMgr.notifyConnectionsChanged();
    if (released.length > 0) dialer.dialReleased(released);
  }

  // The call with the peer ends as blocked, not as a lost link.
  function onBlocked(peerId) {
    endLink(peerId, 'blocked');
    dialer.forget(peerId);
    connMgr.notifyConnectionsChanged();
  }

  return {
    getOrCreateConnection: connections.getOrCreateConnection,
    getOrCreateSelfConnection: connections.getOrCreateSelfConnection,
    onConnectResult: signalling.onConnectResult,
    onSignal: signalling.onSignal,
    onSelfDevices: signalling.onSelfDevices,
    dialContacts: dialer.dialContacts,
    relinkOwnDevices: ownDevices.relinkOwnDevices,
    reapZombies: liveness.reapZombies,
    closeAllLinks,
    onBlocked,
    yieldToOwnDevices,
    linkProven: openClose.linkProven,
    onPeerPresence: liveness.onPeerPresence,
    broadcastPresence: liveness.broadcastPresence,
    onNetworkChanged: dialer.onNetworkChanged,
    unreachablePeerIds: () => {
      const peers = reach.peers();
      for (const peer of session.ownLinks.linkedElsewhere()) peers.delete(peer);
      return peers;
    },
  };
}
