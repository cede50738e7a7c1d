// A peer's nudge ("reconnect-request", relayed by the node) in one network
// run: the word that the peer lost its side of the link and dials again. A
// nudge the node could have forged is rate-capped, and a link that looks
// healthy is only probed for it.
import { nudgeSpacingMs } from './dialer.js';
import { id8 } from '../../platform/log.js';

export const nudgeWindowMs = 10000;
export const maxNudgesPerWindow = 5;
// A negotiation this young is not torn down for a nudge: both sides nudge on
// their first dial and would each drop the other's offer.
export const youngConnectionMs = 15000;

/**
 * @param run the network's record of the run (connMgr)
 * @param connections the run's connections (connections.js)
 * @param liveness the run's link watch (liveness.js)
 * @param dialer the run's dial loop (dialer.js)
 * @param endLink (key, reason): ends a link (open-close.js)
 */
export function createNudges({ run, session, clock, log, connections, liveness, dialer, endLink }) {
  const { connMgr } = run;
  const { contacts, presence } = session;
  const nudgeAccepted = new Map(); // peer id -> ms
  let recentNudges = [];

  function onNudge(peerId, fromDeviceId) {
    const contact = contacts.getContact(peerId);
    if (!contact || !(contact.status === 'accepted' || contact.direction === 'outgoing')) return;
    const conn = connMgr.get(peerId);
    // A link that looks healthy is not dropped for a nudge, which the node
    // could forge. It is asked for a sign of life instead, and closed only
    // when none comes: the nudging peer may have restarted, leaving this side
    // of the link open to nobody.
    if (conn?.isOpen && conn.isHealthy) {
      liveness.probeNudged(peerId, conn, fromDeviceId !== undefined && fromDeviceId === connections.deviceOf(peerId));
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
    const opened = conn !== undefined && liveness.isWatched(peerId, conn);
    log.info(`reconnect-request from ${id8(peerId)}... — ${opened ? 'dropping stale link and re-pairing' : 're-pairing'}`);
    if (conn) endLink(peerId, 'nudged');
    liveness.forgetUnhealthy(peerId);
    presence.markConnecting(peerId);
    dialer.takeAsOnline(peerId);
  }

  return { onNudge };
}
