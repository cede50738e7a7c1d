// The connection lifecycle of one network run: who creates a connection and
// offers, what goes out when it opens, what happens when it closes, the dial
// loop over the contacts, the reaping of dead links, the peers' nudges and
// the own-device roster. Each of these is a part of its own under
// lifecycle/, owning its own state; this file puts them together and
// handles what spans them (the node switch, a block, the unreachable list).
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
import { id8 } from '../platform/log.js';
import { isSelfKey } from '../net/presence.js';

export { firstDialRetryMs, maxDialRetryMs, nudgeSpacingMs } from './lifecycle/dialer.js';
export { probeAnswerMs, probeBufferedMs, restartProbeMs, silentLinkMs, zombieGraceMs } from './lifecycle/liveness.js';
export { maxStrangerConnections } from './lifecycle/signalling.js';
export { maxNudgesPerWindow, nudgeWindowMs, youngConnectionMs } from './lifecycle/nudges.js';
export { ownDeviceAttemptMs } from './lifecycle/own-devices.js';

// What a link closing says of the network: its transport gave up (or it
// never opened).
const transportReasons = new Set(['ice-timeout', 'ice-failed']);

export function createLifecycle(run) {
  const { session, connMgr } = run;
  const { clock, presence } = session;
  const log = session.log.webrtc;
  // Contacts online at the node that no link reaches yet.
  const reach = createReachability({ clock });
  const ownKey = () => run.identityRef.current?.public_key ?? null;
  const shared = { run, session, clock, log, reach, ownKey };

  // The parts call one another both ways: a call into a part made further
  // down goes through its name, which is bound by the time any event comes.
  // Links lost to their transport since links last opened: when one opens
  // again, the network carries links again, and what was lost is tried at
  // once (a cut that ends leaves no other sign: no change of the node's
  // connection, of the machine's network or of the roster).
  const lost = new Set();
  const linkLost = (key) => lost.add(key);
  function linkOpened() {
    if (lost.size === 0) return;
    const peers = Array.from(lost);
    lost.clear();
    log.info(`a link opened after ${peers.length} link(s) were lost — trying them again at once`);
    ownDevices.relinkOwnDevices({ promptly: true });
    dialer.dialReleased(peers.filter((key) => !isSelfKey(key)));
  }

  const connections = createConnections({
    ...shared,
    onOpen: (key, conn) => {
      linkOpened();
      return openClose.openSequence(key, conn);
    },
    onClose: (key, conn, reason) => {
      if (transportReasons.has(reason) || (conn && !connections.wasOpened(conn))) linkLost(key);
      return openClose.onClose(key, conn, reason);
    },
    onHeard: (key, conn) => liveness.heardFrom(key, conn),
    stopWatching: (key) => liveness.stopWatching(key),
    forgetUnhealthy: (key) => liveness.forgetUnhealthy(key),
    onCleanedUp: (key) => signalling.takeUpWaitingOffer(key),
  });
  const { dropLink } = connections;
  const liveness = createLiveness({
    ...shared,
    dropLink,
    onLost: linkLost,
    closeStaleLink: (key, why, peer) => dialer.closeStaleLink(key, why, peer),
    reofferOwnDevice: (key) => openClose.reofferOwnDevice(key),
  });
  const dialer = createDialer({
    ...shared,
    dropLink,
    reapZombies: liveness.reapZombies,
    onConnectResult: (result) => signalling.onConnectResult(result),
  });
  const nudges = createNudges({ ...shared, connections, liveness, dialer });
  const ownDevices = createOwnDevices({ ...shared, connections, probeDeparted: liveness.probeDeparted });
  const signalling = createSignalling({
    ...shared,
    connections,
    dialer,
    onNudge: nudges.onNudge,
    onOwnDeviceNudge: ownDevices.onOwnDeviceNudge,
    probeDeparted: liveness.probeDeparted,
  });
  const openClose = createOpenClose({ ...shared, connections, liveness, dialContacts: dialer.dialContacts });

  // ---- the node switch and the block callback -------------------------------------------

  // Every link closes without a retry; the dial loop pairs them again on the
  // new node once its challenge is answered.
  function closeAllLinks() {
    for (const key of Array.from(connMgr.connections.keys())) connections.cleanUpPeer(key);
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
      dropLink(peerId);
      presence.clearConnecting(peerId);
      dropped = true;
    }
    if (dropped) connMgr.notifyConnectionsChanged();
    if (released.length > 0) dialer.dialReleased(released);
  }

  // The clean-up ends any call with the peer before its link closes.
  function onBlocked(peerId) {
    dropLink(peerId, { explicit: true });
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
