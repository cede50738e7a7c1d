// The connections of one network run: making a connection for a key, with
// the handlers that route its events; the device of a contact each link is
// with; who counts as a stranger. How a link ends is open-close.js's.
import { handlePeerMessage } from '../peer-protocol.js';
import { OFFERER } from '../../net/peer-connection.js';
import { isSelfKey, toSelfKey } from '../../net/presence.js';
import { isOwnedAgent } from '../../net/agent-claims.js';

/**
 * @param run the network's record of the run (connMgr, discoveryClient,
 *   bridgeRef, claimingPeers, peerMessageContext), read at every use
 * @param links the run's link states (link-states.js)
 * @param reach the run's reachability of contacts
 * @param ownKey () -> the own peer id, or null
 * @param onOpen (key, conn) / onClose (key, conn, reason) / onHeard (key, conn):
 *   a connection's channel opened, closed, or carried a message
 */
export function createConnections({ run, session, log, links, reach, ownKey, onOpen, onClose, onHeard }) {
  const { connMgr } = run;
  const { contacts } = session;

  // The device of a contact that each contact link is with, from the first
  // signal the link got. A contact signed in on two devices offers from both:
  // under one key each offer would end the other device's link, over and
  // over, and the node would route this side's signals to whichever device
  // signalled last. So a link's signals go to its own device, and while the
  // link is open the other devices' signals are ignored.
  const linkDevices = new Map(); // contact key -> device id

  const nodeSender = (peerId) => (payload) => run.discoveryClient?.sendSignal(peerId, payload, linkDevices.get(peerId));

  // -> { conn, created }: `created` when this call made the connection (so
  // only then is it this side's to offer on).
  function getOrCreateConnection(key, sendSignal, role) {
    const before = connMgr.get(key);
    let self = null;
    const handlers = {
      onTrack: (event) => run.bridgeRef.current?.handleTrack(key, event),
      onOpen: () => onOpen(key, self),
      onClose: (reason) => onClose(key, self, reason),
      onMessage: (text) => {
        onHeard(key, self);
        handlePeerMessage(run.peerMessageContext(self), key, text).catch((err) => log.error('unhandled error in message handler:', err));
      },
    };
    const conn = connMgr.getOrCreate(key, sendSignal, handlers, role);
    const created = conn !== before;
    // An attempt replaced before its channel ever opened failed too.
    if (created && before && !links.hasOpened(before)) reach.attemptFailed(key);
    if (created) {
      self = conn;
      links.begin(conn, role === OFFERER);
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
    links.move(conn, 'offered');
    Promise.resolve()
      .then(() => conn.createOffer())
      .catch((err) => log.error(failure, err));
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

  return {
    getOrCreateConnection,
    getOrCreateSelfConnection,
    nodeSender,
    offer,
    isStranger,
    liveStrangerCount,
    deviceOf: (key) => linkDevices.get(key),
    // The first signal of a link names the device it is with.
    pinDevice(key, deviceId) {
      if (deviceId && !linkDevices.has(key)) linkDevices.set(key, deviceId);
    },
    forgetDevice: (key) => linkDevices.delete(key),
  };
}
