// A link's open and end in one network run: what goes out, in order, when
// a channel opens; the moment it proves who is on it, which lets out what
// waited for that (net/link-releases.js); everything that happens when a
// link ends, whoever ended it and why, and who tries again.
import { wire } from '../../net/wire.js';
import { OFFERER } from '../../net/peer-connection.js';
import { deviceIdOfSelfKey, isSelfKey, offersToDevice } from '../../net/presence.js';
import { sendKeyExchange } from '../../net/keys.js';
import { sendContactOpenSteps } from '../../net/contact-protocol.js';
import { claimLinkLost, sendClaimRequest } from '../../net/agent-claims.js';
import { knownServersMessage } from '../../net/known-servers.js';
import { linkMoments } from '../../net/link-releases.js';
import { requestChanges, stopHeldOffersAsk } from '../../sync/change-asking.js';
import { openingShareList } from '../../files/folder-sharing.js';
import { id8 } from '../../platform/log.js';
import { linkEndOf } from './link-states.js';

/**
 * @param run the network's record of the run (connMgr, discoveryClient,
 *   ownX25519, deviceId, selfRoster, typingMgr, fileMgr, bridgeRef,
 *   claimingPeers, linkReleases and the context makers), read at every use
 * @param links the run's link states (link-states.js)
 * @param reach the run's reachability of contacts
 * @param ownKey () -> the own peer id, or null
 * @param connections, liveness, signalling, dialer, ownDevices: the run's
 *   other parts, told when a link opens or ends
 */
export function createOpenClose({ run, session, log, links, reach, ownKey, connections, liveness, signalling, dialer, ownDevices }) {
  const { connMgr } = run;
  const { contacts, presence, servers } = session;

  async function openSequence(key, conn) {
    relinkLost();
    log.info(`data channel open with ${id8(key)}...`);
    links.move(conn, 'opened');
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
  function linkProven(key, link) {
    if (connMgr.get(key) !== link || !link.isOpen) return;
    if (!isSelfKey(key) && !session.keys.isLinkProven(link)) return;
    if (links.move(link, 'proven') !== null) run.linkReleases.release(linkMoments.proven, key, link);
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

  // A contact's link that ended is tried again after the back-off while
  // the contact stays accepted; the retry runs a dial pass.
  function redialContact(key) {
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
      dialer.dialContacts();
    });
    connMgr.notifyConnectionsChanged();
  }

  // Links lost to the network since links last opened: when one opens
  // again, the network carries links again, and what was lost is tried at
  // once (a cut that ends leaves no other sign: no change of the node's
  // connection, of the machine's network or of the roster).
  const lost = new Set();
  function relinkLost() {
    if (lost.size === 0) return;
    const peers = Array.from(lost);
    lost.clear();
    log.info(`a link opened after ${peers.length} link(s) were lost — trying them again at once`);
    ownDevices.relinkOwnDevices({ promptly: true });
    dialer.dialReleased(peers.filter((key) => !isSelfKey(key)));
  }

  // Everything that happens when the link of `key` ends, whatever ended it:
  // `reason` is a row of linkEnds (link-states.js), or the reason the
  // connection `conn` gave for its close. What the link carried is told,
  // with the reason, and the row says who tries again.
  function endLink(key, reason, conn = connMgr.get(key)) {
    const end = linkEndOf(reason);
    if (end.reported) log.info(`data channel closed with ${id8(key)}...${reason ? ` (${reason})` : ''}`);
    const opened = conn ? links.hasOpened(conn) : true;
    if (conn) links.move(conn, 'ended');
    if (end.lost || (end.reported && !opened)) lost.add(key);
    if (end.reported) {
      if (!opened) reach.attemptFailed(key);
      // The transport under a closed channel goes too: left to itself it
      // could fail later and report this close a second time.
      conn?.close();
      // A connection already replaced under the key leaves the key's
      // state, which now belongs to its successor, alone.
      const current = connMgr.get(key);
      if (current && current !== conn) return;
      if (current) connMgr.delete(key);
    } else if (end.explicit) connMgr.closeAndRemove(key);
    else if (conn) {
      connMgr.retryScheduler.cancel(key);
      conn.close();
      connMgr.delete(key);
    }
    connMgr.notifyConnectionsChanged();
    liveness.forgetUnhealthy(key);
    tellLinkEnded(key, reason);
    if (isSelfKey(key)) {
      if (end.reoffer) reofferOwnDevice(key);
    } else if (end.redial) redialContact(key);
  }

  // What the link carried, in each part that holds some of it.
  function tellLinkEnded(key, reason) {
    run.typingMgr.clearPeer(key);
    run.fileMgr.markErrorForPeer(key);
    session.keys.forgetPeerVersion(key);
    run.bridgeRef.current?.cleanupForPeer(key, reason);
    presence.clearPeerPresence(key);
    liveness.stopWatching(key);
    stopHeldOffersAsk(session, key);
    connections.forgetDevice(key);
    if (isSelfKey(key)) {
      session.ownLinks.forget(key);
      run.ownSends?.linkClosed(key);
      run.fileMgr.dropServedFrom(key);
    }
    if (run.claimingPeers.has(key)) claimLinkLost(run.claimContext(), key);
    signalling.takeUpWaitingOffer(key);
  }

  return { openSequence, linkProven, endLink };
}
