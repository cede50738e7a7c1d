// A link's open and close in one network run: what goes out, in order, when
// a channel opens; the moment it proves who is on it, which lets out what
// waited for that (net/link-releases.js); what happens when a channel
// closes, and who tries again.
import { wire } from '../../net/wire.js';
import { OFFERER } from '../../net/peer-connection.js';
import { deviceIdOfSelfKey, isSelfKey, offersToDevice } from '../../net/presence.js';
import { sendKeyExchange } from '../../net/keys.js';
import { sendContactOpenSteps } from '../../net/contact-protocol.js';
import { sendClaimRequest } from '../../net/agent-claims.js';
import { knownServersMessage } from '../../net/known-servers.js';
import { linkMoments } from '../../net/link-releases.js';
import { requestChanges } from '../../sync/change-sync.js';
import { openingShareList } from '../../files/folder-sharing.js';
import { id8 } from '../../platform/log.js';

/**
 * @param run the network's record of the run (connMgr, discoveryClient,
 *   ownX25519, deviceId, selfRoster, fileMgr, claimingPeers, reportLinks and
 *   the context makers), read at every use
 * @param reach the run's reachability of contacts
 * @param ownKey () -> the own peer id, or null
 * @param connections the run's connections (connections.js)
 * @param liveness the run's link watch (liveness.js)
 * @param dialContacts (): runs a pass of the dial loop
 */
export function createOpenClose({ run, session, log, reach, ownKey, connections, liveness, dialContacts }) {
  const { connMgr } = run;
  const { contacts, presence, servers } = session;

  async function openSequence(key, conn) {
    log.info(`data channel open with ${id8(key)}...`);
    connections.markOpened(conn);
    reach.opened(key);
    connMgr.retryScheduler.reset(key);
    presence.clearConnecting(key);
    liveness.forgetUnhealthy(key);
    connMgr.notifyConnectionsChanged();
    if (!connMgr.get(key)) return;
    liveness.watchLink(key, conn);

    const send = (message) => conn.send(wire(message));
    const sendContext = run.sendContext();
    // Signed before anything else goes out, so the key is the first message.
    await sendKeyExchange(sendContext, key, run.ownX25519, conn, (text) => conn.send(text));
    if (!conn.isOpen) return;

    requestChanges(run.syncContext(), key);
    linkProven(key, conn);
    const known = knownServersMessage(servers);
    if (known) send(known);
    sendContactOpenSteps(sendContext, key, send, conn);
    const status = session.activity.getLocalStatus();
    if (status === 'online' || status === 'away') liveness.sendPresence(key, conn);
    if (run.claimingPeers.has(key)) sendClaimRequest(run.claimContext(), key, send);
    const shareList = openingShareList(session, key, ownKey());
    if (shareList) send(shareList);
    run.shareListed.set(conn, shareList !== null || isSelfKey(key));
    run.linkReleases.release(linkMoments.opened, key, conn);
  }

  // What waits for `link` to prove who is on it goes once both sides' key
  // exchanges crossed it (run when the own one went out and when the peer's
  // verified, whichever comes last, as long as `link` is the key's); a link
  // to an own device is proven when it opens.
  const provenLinks = new WeakSet();
  function linkProven(key, link) {
    if (connMgr.get(key) !== link || !link.isOpen || provenLinks.has(link)) return;
    if (!isSelfKey(key) && !session.keys.isLinkProven(link)) return;
    provenLinks.add(link);
    run.linkReleases.release(linkMoments.proven, key, link);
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
      const link = connections.getOrCreateSelfConnection(device, OFFERER);
      if (link?.created) connections.offer(link.conn, 'self-device re-offer failed:');
    });
    connMgr.notifyConnectionsChanged();
  }

  function onClose(key, conn, reason) {
    log.info(`data channel closed with ${id8(key)}...${reason ? ` (${reason})` : ''}`);
    if (conn && !connections.wasOpened(conn)) reach.attemptFailed(key);
    // The transport under a closed channel goes too: left to itself it
    // could fail later and report this close a second time.
    conn?.close();
    // A connection already replaced under the key leaves the key's state,
    // which now belongs to its successor, alone.
    const current = connMgr.get(key);
    if (current && current !== conn) return;
    if (current) connMgr.delete(key);
    connMgr.notifyConnectionsChanged();
    liveness.forgetUnhealthy(key);
    connections.cleanUpPeer(key);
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

  return { openSequence, linkProven, reofferOwnDevice, onClose };
}
