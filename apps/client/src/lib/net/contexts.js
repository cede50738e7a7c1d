// The records handed to the peer protocol's operations: what a received
// message's handler, a send and a change-sync step may use. Features take
// them from here; the dispatch builds them for every received text.
import { wire } from './wire.js';

// Built anew for every received text. Refs are { current } records.
// isKeyHeld(peerId): true while a key warning for the peer stands. link: the
// connection the text came on; linkVerification(): whether that link carried
// the peer's verified key exchange (a boolean, or its promise while the
// exchange is checked; false without one). session carries commands, log,
// metrics, clock, blocklist, limits (checkRateLimit, seenRecently), presence
// (the peer presence store) and the stores.
export function makePeerMessageContext(fields) {
  return {
    connMgr: fields.connMgr,
    fileMgr: fields.fileMgr ?? null,
    // The sends other own devices hold, served here (files/own-device-sends.js).
    ownSends: fields.ownSends ?? null,
    typingMgr: fields.typingMgr,
    identityRef: fields.identityRef,
    peerX25519Ref: fields.peerX25519Ref,
    crSyncMap: fields.crSyncMap,
    localSiteId: fields.localSiteId ?? null,
    localPeerId: fields.localPeerId ?? null,
    onKeyVerified: fields.onKeyVerified ?? (() => {}),
    onKeyWarning: fields.onKeyWarning ?? (() => {}),
    onCallSignal: fields.onCallSignal ?? (() => {}),
    onPeerVersion: fields.onPeerVersion ?? (() => {}),
    onKeyRotated: fields.onKeyRotated ?? (() => {}),
    onPeerPresence: fields.onPeerPresence ?? (() => {}),
    claimingPeers: fields.claimingPeers,
    onClaimResponseSent: fields.onClaimResponseSent ?? (() => {}),
    onClaimResolved: fields.onClaimResolved ?? (() => {}),
    isKeyHeld: fields.isKeyHeld ?? (() => false),
    link: fields.link ?? null,
    linkVerification: fields.linkVerification ?? (() => false),
    receipts: fields.receipts ?? { acknowledge: () => {} },
    // Called with what change sync from an own device changed here:
    // { messages: { added, changed, removed } or null, reactions: { added, removed } or null }.
    onOwnDeviceChanges: fields.onOwnDeviceChanges ?? (() => {}),
    // () -> a SendContext, for a handler that sends to another peer than the
    // one the text came from; null without one.
    sendContext: fields.sendContext ?? (() => null),
    session: fields.session,
  };
}

// isLinkProven(peerId): true once the open link to the peer carried both
// sides' key exchanges (what changes the peer's state goes only then).
// chatsUnderWay: peer id -> the promise of the chat to it being sealed and
// sent, for what has to follow that chat on the link.
export function makeSendContext(fields) {
  return {
    connMgr: fields.connMgr,
    identityRef: fields.identityRef,
    peerX25519Ref: fields.peerX25519Ref,
    wire,
    discoveryClient: fields.discoveryClient ?? null,
    isKeyHeld: fields.isKeyHeld ?? (() => false),
    isLinkProven: fields.isLinkProven ?? (() => false),
    linkSends: fields.linkSends ?? null,
    chatsUnderWay: fields.chatsUnderWay ?? null,
    session: fields.session,
  };
}

export function makeSyncContext(fields) {
  return {
    connMgr: fields.connMgr,
    crSyncMap: fields.crSyncMap,
    localSiteId: fields.localSiteId ?? null,
    localPeerId: fields.localPeerId ?? null,
    session: fields.session,
  };
}
