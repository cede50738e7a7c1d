// The record the network publishes to the screens (../network-context.js
// names its fields): the published state, the keys' state, the current
// run's file offers and transfers, and the operations. It is made anew only
// after a change, and its presence function only when what it answers from
// changed, so that screens re-render for what they show.
import { normalizePeerId as id } from '../../net/peer-id.js';

const noPeers = Object.freeze([]);
const noFileOffers = Object.freeze([]);

/**
 * @param session the session (keys, presence, ownLinks, claimStore)
 * @param state the published state (state.js)
 * @param version () -> the version of the network's change notifier
 * @param currentRun () -> the current run's record (run.js), or null
 * @param operations the operations table (operations.js)
 * @returns getContext () -> the record
 */
export function createPublishedRecord({ session, state, version, currentRun, operations }) {
  const { keys, presence, ownLinks } = session;
  let record = null;
  let recordVersion = -1;
  let presenceFn = null;
  let presenceInputs = [];
  let linkedElsewhereCache = { version: -1, connected: null, set: new Set() };

  function peerPresenceFunction() {
    const { identity, topology, connectedPeerIds } = state.get();
    const own = identity?.public_key ?? null;
    const ownListed = Boolean(own && topology?.peers.some((p) => p.peerId === own));
    const inputs = [presence.getVersion(), connectedPeerIds, own, ownListed, ownLinks.getVersion()];
    if (!presenceFn || inputs.some((v, i) => v !== presenceInputs[i])) {
      const connected = connectedPeerIds;
      presenceFn = (peerId) => {
        const peer = id(peerId);
        const here = connected.has(peer) || (peer === own && ownListed);
        // A contact linked to another own device shows as it shows there.
        if (!here) {
          const elsewhere = ownLinks.statusElsewhere(peer);
          if (elsewhere) return elsewhere;
        }
        return presence.resolvePresence(peer, here);
      };
      presenceInputs = inputs;
    }
    return presenceFn;
  }

  // Contacts linked to another own device and not to this one.
  function linkedElsewhereSet() {
    const linksVersion = ownLinks.getVersion();
    const connected = state.get().connectedPeerIds;
    if (linkedElsewhereCache.version !== linksVersion || linkedElsewhereCache.connected !== connected) {
      const set = ownLinks.linkedElsewhere();
      for (const key of connected) set.delete(key);
      linkedElsewhereCache = { version: linksVersion, connected, set };
    }
    return linkedElsewhereCache.set;
  }

  return function getContext() {
    const now = version();
    if (record && now === recordVersion) return record;
    const s = state.get();
    const keyState = keys.getState();
    const fileMgr = currentRun()?.fileMgr;
    record = {
      connected: s.connected,
      reconnectAttempt: s.reconnectAttempt,
      hopping: s.hopping,
      peers: noPeers,
      identity: s.identity,
      connectedPeerIds: s.connectedPeerIds,
      typingPeerIds: s.typingPeerIds,
      peerKeyVersion: keyState.peerKeyVersion,
      fileOffers: fileMgr ? fileMgr.getOffers() : noFileOffers,
      fileTransfers: fileMgr ? fileMgr.getTransfers() : new Map(),
      keyWarnings: keyState.keyWarnings,
      peerVersions: keyState.peerVersions,
      topology: s.topology,
      connectedServerUrl: s.connectedServerUrl,
      connectedSince: s.connectedSince,
      keyRotations: keyState.keyRotations,
      reconnectingPeerIds: s.reconnectingPeerIds,
      unreachablePeerIds: s.unreachablePeerIds,
      linkedElsewhere: linkedElsewhereSet(),
      claimStore: session.claimStore,
      ...operations,
      getPeerPresence: peerPresenceFunction(),
    };
    recordVersion = now;
    return record;
  };
}
