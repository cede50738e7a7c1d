// The record of one network run, with every field it will ever hold declared
// here, and how a run ends: what a run starts it hands a disposer to
// onStop(), and stopRun() calls them newest first, so that a part is stopped
// before what it was built on. runSteps() runs a table of steps one after
// another, and no step of a stopped run.
//
// The lifecycle (../lifecycle.js) reads the record's fields as they are at
// each use: start-up fills some of them later.
import { ConnectionManager } from '../../net/connection-manager.js';
import { makePeerMessageContext, makeSendContext, makeSyncContext } from '../../net/contexts.js';
import { TypingManager } from '../../net/typing.js';
import * as claims from '../../net/agent-claims.js';
import * as send from '../../messaging/send.js';
import { createDeliveryReceipts } from '../../messaging/receipts.js';
import { carryOwnDeviceChanges } from '../../messaging/carry.js';
import { FileTransferManager, connectionLink } from '../../files/file-transfer.js';
import { createOwnDeviceSends } from '../../files/own-device-sends.js';
import { askSharesAgain } from '../../files/folder-sharing.js';
import { requestChanges } from '../../sync/change-asking.js';
import { sendContactSnapshot } from '../../sync/contact-snapshot.js';
import { createLinkReleases, linkMoments } from '../../net/link-releases.js';
import { makePeerSender } from '../../net/peer-sender.js';
import { isSelfKey } from '../../net/presence.js';
import { createLifecycle } from '../lifecycle.js';
import { connectionsChanged, reportLinks, sameSet } from './links.js';

/**
 * @param session the session record (lib/session.js)
 * @param platform { createPeerConnection, usesNativeTransport }
 * @param identityRef / bridgeRef the { current } records every run shares
 * @param state the published state (state.js)
 */
export function createRun({ session, platform, identityRef, bridgeRef, state }) {
  const r = {
    session,
    stopped: false,
    // What stopRun() calls, newest last.
    disposers: [],
    // Resolves when the start-up steps have finished.
    started: null,
    usesNativeTransport: platform.usesNativeTransport === true,
    deviceId: session.deviceId,
    identityRef,
    bridgeRef,
    // Filled by start-up: the own X25519 key, this database's site id, and
    // whether the pinned peer keys are in (derived ones may follow).
    ownX25519: null,
    localSiteId: null,
    keysSeeded: false,
    // The node's client, made once the identity and keys are read.
    discoveryClient: null,
    nodeConnectedBefore: false,
    // The own contact's name as last seen, to tell another device's rename.
    ownContactName: null,
    // The own devices the node lists for this identity.
    selfRoster: new Set(),
    // Change sync's state per peer.
    crSyncMap: new Map(),
    // Agents with a claim under way, and their time-outs.
    claimingPeers: new Set(),
    claimTimers: new Map(),
    // Per link, the ids of own records already put on it.
    linkSends: new WeakMap(),
    // Per peer, the chat being sealed and sent (typing.js sends after it).
    chatsUnderWay: new Map(),
    // Per link past its open sequence, whether it carried a share list.
    shareListed: new WeakMap(),
    // The linked-contacts report last sent to every own device, and the
    // timer of the next.
    lastLinkReport: null,
    linkReportTimer: null,
    connMgr: null,
    receipts: null,
    typingMgr: null,
    fileMgr: null,
    // The sends other own devices hold, served on this device's links.
    ownSends: null,
    // What waits for a link to carry it, and the moments that let it out.
    linkReleases: null,
    lifecycle: null,
    peerMessageContext: null,
    sendContext: null,
    claimContext: null,
    syncContext: null,
    reportLinks: (conn) => reportLinks(r, conn),
  };
  makeParts(r, { platform, state });
  makeContexts(r);
  holdForLinks(r);
  r.lifecycle = createLifecycle(r);
  return r;
}

const localPeerId = (r) => r.identityRef.current?.public_key ?? null;

// The run's connections, receipts, typing peers and file transfers, each
// stopped with the run.
function makeParts(r, { platform, state }) {
  const { session } = r;
  const { clock, log, keys } = session;
  onStop(r, () => {
    for (const timer of r.claimTimers.values()) clock.clearTimeout(timer);
    r.claimTimers.clear();
  });
  // What the own devices said of their links holds for this run only.
  onStop(r, () => session.ownLinks.clear());
  r.connMgr = new ConnectionManager(() => connectionsChanged(r, state), undefined, {
    createPeerConnection: platform.createPeerConnection,
    clock,
    log,
  });
  onStop(r, () => r.connMgr.closeAll());
  r.receipts = createDeliveryReceipts({ clock, connMgr: r.connMgr });
  onStop(r, () => r.receipts.destroy());
  // Another "typing" from a peer already typing (one comes with every key it
  // presses) changes nothing shown: the record stays, and no screen is drawn
  // again for it.
  r.typingMgr = new TypingManager((set) => {
    const now = state.get().typingPeerIds;
    state.publish({ typingPeerIds: sameSet(set, now) ? now : set });
  }, { clock });
  onStop(r, () => r.typingMgr.destroy());
  r.ownSends = createOwnDeviceSends({ connMgr: r.connMgr, clock, log, roster: () => r.selfRoster });
  onStop(r, () => r.ownSends.stop());
  r.fileMgr = new FileTransferManager(
    () => state.publish({ fileVersion: state.get().fileVersion + 1 }),
    (peerId, text) => send.encryptForPeer(session.commands, keys.peerX25519Ref, peerId, text),
    {
      commands: session.commands,
      storage: session.storage,
      clock,
      log,
      linkFor: (key) => connectionLink(r.connMgr, key),
      // An offer's record is sealed to the peer's accepted key: while there
      // is none, or a warning stands, the offer waits.
      canSealTo: (peerId) => !keys.isKeyHeld(peerId) && keys.peerX25519Ref.has(peerId),
      localPeerId: () => localPeerId(r),
      ownSends: r.ownSends,
      messages: {
        createFileOfferMessage: session.createFileOfferMessage,
        addMessage: session.messageStore.addMessage,
        markSent: session.messageStore.markSent,
      },
    },
  );
  onStop(r, () => r.fileMgr.dropPausedReceives());
  onStop(r, () => clock.clearTimeout(r.linkReportTimer));
}

// Every feature's row of what waits for a link (net/link-releases.js), in
// the order each moment lets them out. Each row checks its own conditions
// again (a standing key warning, a link that took nothing): letting out
// what is not held sends nothing.
function holdForLinks(r) {
  const { session } = r;
  const { proven, keyAccepted, opened } = linkMoments;
  const held = createLinkReleases({ log: session.log.webrtc });
  r.linkReleases = held;
  held.hold('the delete outbox', { at: [proven, keyAccepted] }, (key) =>
    session.deleteOutbox.flushDeleteOutbox(key, makePeerSender(r.sendContext(), key)));
  // Each record goes on a link once.
  held.hold('the undelivered records', { at: [proven, keyAccepted] }, (key) => send.flushUndeliveredMessages(r.sendContext(), key));
  // An own device's link: the sends it may hold are asked after, the
  // contacts are told, and so is which contacts this device is linked to.
  held.hold('the asks after sends other own devices hold', { at: [proven], links: 'own' }, (key) => r.ownSends.linkOpened(key));
  held.hold('the contact snapshot', { at: [proven], links: 'own' }, (key) => sendContactSnapshot(r.syncContext(), key));
  held.hold('the linked-contacts report', { at: [proven], links: 'own' }, (key, link) => r.reportLinks(link));
  // What the peer (for an own device: any own device) was asked in a
  // folder and left unanswered.
  held.hold('the unanswered folder asks', { at: [proven, keyAccepted], links: 'any' }, (key) => {
    const peer = isSelfKey(key) ? localPeerId(r) : key;
    if (peer) askSharesAgain(r.sendContext(), peer);
  });
  held.hold('the held file offers', { at: [proven, keyAccepted] }, (key) => r.fileMgr.flushHeldOffers(key));
  // Every link's open sequence asks for changes; a key warning holds the ask.
  held.hold('the change request', { at: [keyAccepted] }, (key) => requestChanges(r.syncContext(), key));
  held.hold('the resumes of interrupted receives', { at: [opened], links: 'any' }, (key) => {
    for (const transfer of r.fileMgr.getResumableTransfers(key)) r.fileMgr.requestResume(transfer.fileId);
  });
}

// The records handed to the peer protocol, the sends and change sync
// (lib/net/contexts.js), made anew at each use from the run as it is then.
function makeContexts(r) {
  const { session } = r;
  const { log, keys } = session;
  // `link`: the connection the text came on.
  r.peerMessageContext = (link) =>
    makePeerMessageContext({
      connMgr: r.connMgr,
      fileMgr: r.fileMgr,
      ownSends: r.ownSends,
      typingMgr: r.typingMgr,
      identityRef: r.identityRef,
      peerX25519Ref: keys.peerX25519Ref,
      crSyncMap: r.crSyncMap,
      localSiteId: r.localSiteId,
      localPeerId: localPeerId(r),
      // A verified key may complete the link's proof.
      onKeyVerified: (peerId, verifiedLink) => {
        keys.onKeyVerified();
        r.lifecycle.linkProven(peerId, verifiedLink);
      },
      onKeyWarning: keys.onKeyWarning,
      onCallSignal: (key, message) => r.bridgeRef.current?.handleCallSignal(key, message),
      onPeerVersion: keys.onPeerVersion,
      onKeyRotated: keys.onKeyRotated,
      onPeerPresence: (key) => r.lifecycle.onPeerPresence(key),
      claimingPeers: r.claimingPeers,
      ...claims.claimHooks(r.claimContext()),
      isKeyHeld: keys.isKeyHeld,
      link,
      linkVerification: () => keys.linkVerification(link),
      receipts: r.receipts,
      // What another own device wrote: keys for the peers of its rows, and
      // what this device carries to the contacts it is linked to.
      onOwnDeviceChanges: (changes) => {
        const own = localPeerId(r);
        const peers = (changes.messages?.added ?? []).map((row) => (row.senderPeerId === own ? row.recipientPeerId : row.senderPeerId));
        learnKeys(r, peers);
        carryOwnDeviceChanges(r.sendContext(), changes).catch((err) => log.webrtc.warn('failed to carry own-device changes:', err));
      },
      sendContext: r.sendContext,
      session,
    });
  r.sendContext = () =>
    makeSendContext({
      connMgr: r.connMgr,
      identityRef: r.identityRef,
      peerX25519Ref: keys.peerX25519Ref,
      discoveryClient: r.discoveryClient,
      isKeyHeld: keys.isKeyHeld,
      isLinkProven: (peerId) => keys.isLinkProven(r.connMgr.get(peerId)),
      linkSends: r.linkSends,
      chatsUnderWay: r.chatsUnderWay,
      session,
    });
  r.claimContext = () => ({ ...r.sendContext(), claimingPeers: r.claimingPeers, claimTimers: r.claimTimers });
  r.syncContext = () =>
    makeSyncContext({ connMgr: r.connMgr, crSyncMap: r.crSyncMap, localSiteId: r.localSiteId, localPeerId: localPeerId(r), session });
}

// `dispose` is called when the run stops; at once if it already has.
export function onStop(r, dispose) {
  if (r.stopped) dispose();
  else r.disposers.push(dispose);
}

export function stopRun(r) {
  r.stopped = true;
  const { disposers } = r;
  r.disposers = [];
  for (let i = disposers.length - 1; i >= 0; i -= 1) disposers[i]();
}

// Each step is called once the one before has finished (a step that answers
// a promise has finished when it settles; one that answers anything else,
// at once, so the steps before the first wait run in the caller's turn). A
// step that answers false ends the table; so does the run's stop.
export async function runSteps(r, steps) {
  for (const step of steps) {
    if (r.stopped) return;
    let result = step(r);
    if (typeof result?.then === 'function') result = await result;
    if (result === false) return;
  }
}

// Keys derived from peer ids for those of `peerIds` that have none in use,
// once the pinned ones are in (a derived key must not stand in for one).
export function learnKeys(r, peerIds) {
  if (!r.keysSeeded || r.stopped) return;
  r.session.keys.learnDerivedKeys(peerIds).catch((err) => r.session.log.crypto.warn('failed to derive peer keys:', err));
}
