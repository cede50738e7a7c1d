// The dial loop of one network run: each pass asks the node to connect to
// the contacts that no link reaches, with a back-off per contact; and what
// brings a contact back to it (a stale link closed, a network change).
import { isSelfKey } from '../../net/presence.js';
import { id8 } from '../../platform/log.js';

export const firstDialRetryMs = 2000;
export const maxDialRetryMs = 60000;
export const nudgeSpacingMs = 3000;

/**
 * @param run the network's record of the run (connMgr, discoveryClient), read at every use
 * @param reach the run's reachability of contacts
 * @param ownKey () -> the own peer id, or null
 * @param endLink (key, reason): ends a link (open-close.js)
 * @param reapZombies (force): reaps the links whose transport is dead
 * @param onConnectResult (result): the node's answer to a connect-to-peer
 */
export function createDialer({ run, session, clock, log, reach, ownKey, endLink, reapZombies, onConnectResult }) {
  const { connMgr } = run;
  const { blocklist, contacts, presence } = session;
  const dialStates = new Map(); // contact peer id -> { nextAttemptAt, attempts }
  const nudgeSent = new Map(); // peer id -> ms
  let dialCursor = null; // the contact the last dial pass served last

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

  // A contact that told through the node that it is online (its nudge came
  // from its own session there): taken as the answer to a connect-to-peer,
  // which spares a request of the few the node allows a minute (a peer that
  // restarts often would use them up) and a round trip. The dial loop asks
  // the node only if no link came of it by its next attempt.
  function takeAsOnline(peerId) {
    dialStates.set(peerId, { nextAttemptAt: clock.now() + firstDialRetryMs, attempts: 1 });
    onConnectResult({ targetPeerId: peerId, connected: true });
  }

  // A link this side ends because its peer started a new session or stopped
  // answering: the peer's side is gone, so this one is closed with the
  // clean-up a close report would bring, and a contact is dialled again.
  // `peer` says what the peer itself told meanwhile: "offering" (its offer
  // is answered next, nothing to dial) or "online" (it nudged: as good as
  // the node's answer to a dial). `reason` is its row of linkEnds.
  function closeStaleLink(key, why, peer, reason) {
    log.info(`closed stale link to ${id8(key)}... (${why})`);
    endLink(key, reason);
    if (isSelfKey(key)) return;
    if (peer === 'online') takeAsOnline(key);
    else if (peer === 'offering') dialStates.set(key, { nextAttemptAt: clock.now() + firstDialRetryMs, attempts: 1 });
    else {
      dialStates.delete(key);
      dialContacts();
    }
  }

  // Contacts whose link another own device held until now: that device is
  // gone (or let the link go), so nothing reaches them until this one
  // links. They are dialled at once, whatever their back-off, and nudged:
  // a nudge sent while the link was elsewhere was answered by that link.
  function dialReleased(peerIds) {
    for (const peerId of peerIds) {
      if (connMgr.get(peerId)?.isOpen) continue;
      dialStates.delete(peerId);
      nudgeSent.delete(peerId);
      connMgr.retryScheduler.cancel(peerId);
    }
    dialContacts();
  }

  // The network changed (a new interface, the node's connection back): a
  // path that every attempt lacked may be there now, so the back-off of the
  // attempts before is forgotten and the contacts are dialled at once.
  function onNetworkChanged(why) {
    log.info(`network changed (${why}) — dialling contacts again at once`);
    // Attempts still negotiating gathered their addresses before the change.
    for (const [key, conn] of Array.from(connMgr.connections)) if (!conn.isOpen && !isSelfKey(key)) endLink(key, 'network-changed');
    dialStates.clear();
    nudgeSent.clear();
    for (const key of connMgr.getReconnectingPeerIds()) if (!isSelfKey(key)) connMgr.retryScheduler.cancel(key);
    reapZombies(true);
    dialContacts();
  }

  return {
    dialContacts,
    takeAsOnline,
    closeStaleLink,
    dialReleased,
    onNetworkChanged,
    forget: (peerId) => dialStates.delete(peerId),
  };
}
