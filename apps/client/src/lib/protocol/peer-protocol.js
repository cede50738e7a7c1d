// The peer protocol's dispatch: the one entry point for every text that
// arrives on a data channel, and the table of every feature's handlers. It
// stands above the features; they take their contexts and senders from
// net/contexts.js and net/peer-sender.js.
import { peerProtocolVersion } from '../platform/constants.js';
import { id8 } from '../platform/log.js';
import { isNonEmptyString, isWithinPeerMessageSize } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { handleTypingMessage } from '../net/typing.js';
import { handleKeyExchangeMessage, handleKeyRotatedMessage } from '../net/keys.js';
import {
  handleContactDeleteMessage,
  handleContactRemoveMessage,
  handleContactRequestMessage,
  handleContactResponseMessage,
} from '../net/contact-protocol.js';
import { handleClaimChallengeMessage, handleClaimResultMessage } from '../net/agent-claims.js';
import { handleKnownServersMessage } from '../net/known-servers.js';
import {
  handleChatMessage,
  handleDeletedMessage,
  handleEditMessage,
  handleReactionMessage,
  handleReceiptMessage,
} from '../messaging/receive.js';
import { handleSyncRequestMessage, handleSyncResponseMessage } from '../sync/message-sync.js';
import { handleCrSyncPushMessage, handleCrSyncRequestMessage, handleCrSyncResponseMessage } from '../sync/change-sync.js';
import { handleContactSyncStateMessage } from '../sync/contact-snapshot.js';
import { handleContactRelayMessage } from '../messaging/carry.js';
import { handleLinkedContactsMessage } from '../net/own-device-links.js';
import {
  handleSendDataMessage,
  handleSendLocatedMessage,
  handleSendLocateMessage,
  handleSendReadMessage,
  handleSendStateMessage,
} from '../files/own-device-sends.js';
import {
  handleFileAcceptMessage,
  handleFileChunkMessage,
  handleFileOfferMessage,
  handleResumeAcceptMessage,
  handleResumeRejectMessage,
  handleResumeTransferMessage,
} from '../files/transfer-messages.js';
import {
  handleShareBrowseReqMessage,
  handleShareBrowseRespMessage,
  handleShareListMessage,
  handleSharePullReqMessage,
  handleShareRevokeMessage,
  handleShareViewBinReqMessage,
  handleShareViewBinRespMessage,
  handleShareViewReqMessage,
  handleShareViewRespMessage,
} from '../files/share-messages.js';

// "presence" is handled here: the record of the connection key.
function handlePresence(context, key, message) {
  if (message.status !== 'online' && message.status !== 'away') return;
  context.session.presence.setPeerPresence(key, message.status, message.isBot, message.nativeVoice);
  context.onPeerPresence(key);
}

// Call signals go to the call layer, which checks who may call.
function handleCallMessage(context, key, message) {
  context.onCallSignal(key, message);
}

// Each row of the table names its handler and the rules the dispatcher
// applies before it, in this order:
// - proven: the message acts only on a link that carried the peer's verified
//   key exchange (the node names the peer of every link, and only that
//   exchange proves it); before it the message is dropped, logged and
//   counted as rejected. Links to the user's own devices exchange no keys
//   and always pass.
// - rate: the kind of `peerRateLimits` whose window the message must fit,
//   keyed by what the handler is given; one over it is dropped, counted only
//   as rate-limited and not logged. A kind not in `peerRateLimits` has no
//   limit.
// - given: what the handler receives beside the context and the message:
//   KEY, the connection key as it arrived; PEER, the attributed peer (an own
//   device's traffic as the own peer id once it is known); NONE, nothing. A
//   handler given a key or a peer also gets the text's length, as the sender
//   counted it.
// - counted: the dispatcher waits for the handler, so that its failure is
//   counted as rejected and logged as an invalid message. A handler not
//   waited for that fails after its first wait answers for that itself.
const KEY = 'key';
const PEER = 'peer';
const NONE = 'none';
const row = (handler, { given, rate = null, proven = false, counted = false }) => ({ handler, given, rate, proven, counted });

export const dispatchTable = {
  // What changes the stored messages (or their status) is the contact's word.
  // A chat of a stranger is rated in its handler: only there is it known
  // whether the sender is a contact, and its bounded inbox is filled there.
  chat: row(handleChatMessage, { given: PEER, proven: true }),
  'message-delivered': row(handleReceiptMessage, { given: PEER, rate: 'message-delivered', proven: true }),
  'message-read': row(handleReceiptMessage, { given: PEER, rate: 'message-read', proven: true }),
  'message-reaction': row(handleReactionMessage, { given: PEER, rate: 'message-reaction', proven: true }),
  'message-edit': row(handleEditMessage, { given: PEER, rate: 'message-edit', proven: true, counted: true }),
  'message-deleted': row(handleDeletedMessage, { given: PEER, rate: 'message-deleted', proven: true, counted: true }),
  // A contact's syncs read and write its conversation.
  'sync-request': row(handleSyncRequestMessage, { given: KEY, proven: true }),
  'sync-response': row(handleSyncResponseMessage, { given: KEY, proven: true, counted: true }),
  // Rated in its handler: an ask over the rate is held and gathered with the
  // next ones, not dropped, for a dropped ask would stall its asker.
  'cr-sync-request': row(handleCrSyncRequestMessage, { given: KEY, proven: true, counted: true }),
  'cr-sync-response': row(handleCrSyncResponseMessage, { given: KEY, proven: true, counted: true }),
  'cr-sync-push': row(handleCrSyncPushMessage, { given: KEY, proven: true }),
  'contact-sync-state': row(handleContactSyncStateMessage, { given: KEY, counted: true }),
  'linked-contacts': row(handleLinkedContactsMessage, { given: KEY }),
  'contact-relay': row(handleContactRelayMessage, { given: KEY }),
  // The key handlers run native commands on the main thread for every
  // message. The exchange itself is what proves the link. A node holds the
  // peer's signature over 32 bytes of its choosing (its registration
  // challenge is signed in the form a rotation notice is): only the peer's
  // own link may tell of a new identity.
  'key-exchange': row(handleKeyExchangeMessage, { given: KEY, counted: true }),
  'key-rotated': row(handleKeyRotatedMessage, { given: KEY, rate: 'key-rotated', proven: true, counted: true }),
  'known-servers': row(handleKnownServersMessage, { given: NONE }),
  // The four contact messages share one window. A request comes from anyone
  // (its handler asks for proof only where it would change a contact); the
  // others change the stored contacts.
  'contact-request': row(handleContactRequestMessage, { given: KEY, rate: 'contact', counted: true }),
  'contact-response': row(handleContactResponseMessage, { given: KEY, rate: 'contact', proven: true, counted: true }),
  'contact-remove': row(handleContactRemoveMessage, { given: KEY, rate: 'contact', proven: true, counted: true }),
  'contact-delete': row(handleContactDeleteMessage, { given: KEY, rate: 'contact', proven: true, counted: true }),
  typing: row(handleTypingMessage, { given: PEER, rate: 'typing' }),
  presence: row(handlePresence, { given: KEY, rate: 'presence' }),
  // A call rings and takes the microphone in the contact's name; the call
  // kinds share one window.
  'call-offer': row(handleCallMessage, { given: KEY, rate: 'call', proven: true }),
  'call-answer': row(handleCallMessage, { given: KEY, rate: 'call', proven: true }),
  'call-end': row(handleCallMessage, { given: KEY, rate: 'call', proven: true }),
  'call-mute': row(handleCallMessage, { given: KEY, rate: 'call', proven: true }),
  'screen-share': row(handleCallMessage, { given: KEY, rate: 'call', proven: true }),
  // The agents' voice signals have no window: they come as the agent sends them.
  'voice-sdp': row(handleCallMessage, { given: KEY, proven: true }),
  'voice-ice': row(handleCallMessage, { given: KEY, proven: true }),
  'claim-challenge': row(handleClaimChallengeMessage, { given: KEY, counted: true }),
  'claim-result': row(handleClaimResultMessage, { given: KEY, counted: true }),
  // An offer and a share event are records in the contact's name; the
  // requests would hand the user's shared files to whoever is on the link.
  // Each offer is a record in the conversation, and each share request runs
  // the disk (the four kinds share one window).
  'file-offer': row(handleFileOfferMessage, { given: KEY, rate: 'file-offer', proven: true }),
  'file-accept': row(handleFileAcceptMessage, { given: KEY, proven: true, counted: true }),
  'file-chunk': row(handleFileChunkMessage, { given: KEY, proven: true, counted: true }),
  'resume-transfer': row(handleResumeTransferMessage, { given: KEY, proven: true, counted: true }),
  'resume-accept': row(handleResumeAcceptMessage, { given: KEY, proven: true }),
  'resume-reject': row(handleResumeRejectMessage, { given: KEY, proven: true }),
  // A send another own device holds, served through the link held here:
  // each comes only from an own device (its handler refuses any other).
  'send-locate': row(handleSendLocateMessage, { given: KEY, counted: true }),
  'send-located': row(handleSendLocatedMessage, { given: KEY }),
  'send-read': row(handleSendReadMessage, { given: KEY, counted: true }),
  'send-data': row(handleSendDataMessage, { given: KEY }),
  'send-state': row(handleSendStateMessage, { given: KEY }),
  'share-list': row(handleShareListMessage, { given: KEY, proven: true }),
  'share-browse-resp': row(handleShareBrowseRespMessage, { given: KEY, proven: true }),
  'share-view-resp': row(handleShareViewRespMessage, { given: KEY, proven: true }),
  'share-view-bin-resp': row(handleShareViewBinRespMessage, { given: KEY, proven: true }),
  'share-revoke': row(handleShareRevokeMessage, { given: KEY, proven: true }),
  'share-browse-req': row(handleShareBrowseReqMessage, { given: KEY, rate: 'share-request', proven: true, counted: true }),
  'share-pull-req': row(handleSharePullReqMessage, { given: KEY, rate: 'share-request', proven: true, counted: true }),
  'share-view-req': row(handleShareViewReqMessage, { given: KEY, rate: 'share-request', proven: true, counted: true }),
  'share-view-bin-req': row(handleShareViewBinReqMessage, { given: KEY, rate: 'share-request', proven: true, counted: true }),
};

// The agents' voice signals carry their own version ("v": 1), which is not read.
const agentVoiceTypes = new Set(['voice-sdp', 'voice-ice']);

// Kinds of message other clients send that this one does not take.
export const unsupportedTypes = new Set(['dir-offer', 'file-request', 'group-invite', 'group-leave', 'group-member-removed']);

// A check still running on this link is waited for: the peer's exchange is
// its first message, so what follows it may arrive before it is checked.
async function passesProof(context, entry, key) {
  return !entry.proven || isSelfKey(key) || (await context.linkVerification());
}

// A bad text never rejects: it is counted and logged here.
export async function handlePeerMessage(context, key, text) {
  const { blocklist, metrics } = context.session;
  const log = context.session.log.webrtc;
  const reject = () => metrics.count('webrtc.rejected', 1);

  if (blocklist.isBlocked(key)) {
    reject();
    return;
  }
  if (!isWithinPeerMessageSize(text)) {
    log.warn(`rejected oversized message from ${id8(key)}...`);
    reject();
    return;
  }
  try {
    const message = JSON.parse(text);
    if (!isNonEmptyString(message.type)) {
      log.warn(`rejected message without type from ${id8(key)}`);
      reject();
      return;
    }
    const { type } = message;
    const entry = Object.prototype.hasOwnProperty.call(dispatchTable, type) ? dispatchTable[type] : null;
    const peer = isSelfKey(key) && context.localPeerId ? context.localPeerId : key;
    const v = message.v ?? 1;
    if (v > peerProtocolVersion && !agentVoiceTypes.has(type)) log.warn(`peer ${id8(key)} uses protocol v${v} (we support v${peerProtocolVersion})`);
    if (!entry) {
      if (unsupportedTypes.has(type)) log.warn(`received unsupported ${type} from ${id8(key)}`);
      else {
        log.warn(`rejected unknown message type from ${id8(key)}`);
        reject();
      }
      return;
    }
    const given = entry.given === KEY ? key : peer;
    if (!(await passesProof(context, entry, key))) {
      log.warn(`dropped ${type} from ${id8(key)}... — the link carried no verified key exchange`);
      reject();
      return;
    }
    if (entry.rate && !context.session.limits.checkRateLimit(given, entry.rate)) return;
    const pending = entry.given === NONE ? entry.handler(context, message) : entry.handler(context, given, message, text.length);
    if (entry.counted) await pending;
  } catch {
    reject();
    log.warn(`invalid message from ${id8(key)}`);
  }
}
