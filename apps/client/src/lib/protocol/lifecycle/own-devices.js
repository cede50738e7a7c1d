// The links to the own devices the node lists, kept up in one network run.
// The device with the lower id offers, the other awaits its offer (the
// roster, signalling.js); a link that closed is offered again by the retry
// of open-close.js. What is kept up here is an attempt that never opens: a
// network cut under a negotiation can leave both sides with nothing that
// times out or tries again (the awaiting side's attempt timed out, the
// offering side's hangs), and the node lists the devices as before, so no
// change of the roster brings an offer either.
//
// Each dial pass looks at the listed devices without an open link: the
// offering side offers again once its attempt is older than
// ownDeviceAttemptMs (or gone), the awaiting side asks it to through the
// node (a "reconnect-request" addressed to that device) as often. When links
// open again after links were lost, both do so at once for every attempt
// older than nudgeSpacingMs: the network carries links again.
import { OFFERER } from '../../net/peer-connection.js';
import { offersToDevice, toSelfKey } from '../../net/presence.js';
import { nudgeSpacingMs } from './dialer.js';
import { id8 } from '../../platform/log.js';

export const ownDeviceAttemptMs = 15000;

/**
 * @param run the network's record of the run (connMgr, discoveryClient,
 *   deviceId, selfRoster), read at every use
 * @param ownKey () -> the own peer id, or null
 * @param connections the run's connections (connections.js)
 * @param endLink (key, reason): ends a link (open-close.js)
 * @param probeDeparted (key, conn): asks an own device's link for a sign of life
 */
export function createOwnDevices({ run, clock, log, ownKey, connections, endLink, probeDeparted }) {
  const { connMgr } = run;
  const nudgesSent = new Map(); // device id -> ms
  const nudgesTaken = new Map(); // device id -> ms

  function offerAgain(id) {
    const key = toSelfKey(id);
    if (connMgr.get(key)) endLink(key, 'reoffered');
    const link = connections.getOrCreateSelfConnection(id, OFFERER);
    if (link?.created) connections.offer(link.conn, 'self-device re-offer failed:');
    connMgr.notifyConnectionsChanged();
  }

  // `promptly`: the network carries links again.
  function relinkOwnDevices({ promptly = false } = {}) {
    const own = ownKey();
    const client = run.discoveryClient;
    if (!own || !client?.isRegistered) return;
    const now = clock.now();
    const minAge = promptly ? nudgeSpacingMs : ownDeviceAttemptMs;
    for (const id of run.selfRoster) {
      const key = toSelfKey(id);
      const conn = connMgr.get(key);
      if (conn?.isOpen || connMgr.wasExplicitlyClosed(key) || connMgr.retryScheduler.isPending(key)) continue;
      if (conn?.isAlive && now - conn.createdAt < minAge) continue;
      if (offersToDevice(run.deviceId, id)) {
        log.info(`self-device ${id8(id)}... not linked — offering again`);
        offerAgain(id);
      } else if (now - (nudgesSent.get(id) ?? -Infinity) >= minAge) {
        nudgesSent.set(id, now);
        log.info(`self-device ${id8(id)}... not linked — asking it to offer again`);
        client.sendSignal(own, { type: 'reconnect-request' }, id);
      }
    }
  }

  // A listed own device awaiting this side's offer asks for one: it holds
  // no link. A link that looks healthy here is then asked for a sign of
  // life (it is the stale half of one the device lost); an attempt is made
  // afresh unless one has just begun.
  function onOwnDeviceNudge(id) {
    if (!run.selfRoster.has(id) || !offersToDevice(run.deviceId, id)) return;
    const key = toSelfKey(id);
    const conn = connMgr.get(key);
    if (conn?.isOpen && conn.isHealthy) {
      probeDeparted(key, conn);
      return;
    }
    const now = clock.now();
    if (now - (nudgesTaken.get(id) ?? -Infinity) < nudgeSpacingMs) return;
    if (conn?.isAlive && !conn.isOpen && now - conn.createdAt < nudgeSpacingMs) return;
    nudgesTaken.set(id, now);
    log.info(`self-device ${id8(id)}... asks to be offered again — offering`);
    offerAgain(id);
  }

  return { relinkOwnDevices, onOwnDeviceNudge };
}
