// The peer protocol's dispatch: the one entry point for every text that
// arrives on a data channel, and the table of every feature's handlers. It
// stands above the features; they take their contexts and senders from
// net/contexts.js and net/peer-sender.js.
import { peerProtocolVersion } from '../platform/constants.js';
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

function handlePresence(context, key, message) {
  const { limits, presence } = context.session;
  if (!limits.checkRateLimit(key, 'presence')) return;
  if (message.status !== 'online' && message.status !== 'away') return;
  presence.setPeerPresence(key, message.status, message.isBot, message.nativeVoice);
  context.onPeerPresence(key);
}

// Call signals go to the call layer after their shared rate window; the call
// layer checks who may call.
function handleCallMessage(context, key, message) {
  if (!context.session.limits.checkRateLimit(key, 'call')) return;
  context.onCallSignal(key, message);
}

// given: what the handler receives beside the context and the message: the
// connection key as it arrived, the attributed peer, or nothing. A handler
// given a key or a peer also gets the text's length, as the sender counted it.
const KEY = 'key';
const PEER = 'peer';
const NONE = 'none';
const row = (handler, given, awaited) => ({ handler, given, awaited });

export const dispatchTable = {
  chat: row(handleChatMessage, PEER, false),
  'message-delivered': row(handleReceiptMessage, PEER, false),
  'message-read': row(handleReceiptMessage, PEER, false),
  'message-reaction': row(handleReactionMessage, PEER, false),
  'message-edit': row(handleEditMessage, PEER, true),
  'message-deleted': row(handleDeletedMessage, PEER, true),
  'sync-request': row(handleSyncRequestMessage, KEY, false),
  'sync-response': row(handleSyncResponseMessage, PEER, false),
  'cr-sync-request': row(handleCrSyncRequestMessage, KEY, true),
  'cr-sync-response': row(handleCrSyncResponseMessage, KEY, true),
  'cr-sync-push': row(handleCrSyncPushMessage, KEY, false),
  'contact-sync-state': row(handleContactSyncStateMessage, KEY, true),
  'linked-contacts': row(handleLinkedContactsMessage, KEY, false),
  'contact-relay': row(handleContactRelayMessage, KEY, false),
  'key-exchange': row(handleKeyExchangeMessage, KEY, true),
  'key-rotated': row(handleKeyRotatedMessage, KEY, true),
  'known-servers': row(handleKnownServersMessage, NONE, false),
  'contact-request': row(handleContactRequestMessage, KEY, true),
  'contact-response': row(handleContactResponseMessage, KEY, true),
  'contact-remove': row(handleContactRemoveMessage, KEY, true),
  'contact-delete': row(handleContactDeleteMessage, KEY, true),
  typing: row(handleTypingMessage, PEER, false),
  presence: row(handlePresence, KEY, false),
  'call-offer': row(handleCallMessage, KEY, false),
  'call-answer': row(handleCallMessage, KEY, false),
  'call-end': row(handleCallMessage, KEY, false),
  'call-mute': row(handleCallMessage, KEY, false),
  'screen-share': row(handleCallMessage, KEY, false),
  'claim-challenge': row(handleClaimChallengeMessage, KEY, true),
  'claim-result': row(handleClaimResultMessage, KEY, true),
  'file-offer': row(handleFileOfferMessage, KEY, false),
  'file-accept': row(handleFileAcceptMessage, KEY, true),
  'file-chunk': row(handleFileChunkMessage, KEY, true),
  'resume-transfer': row(handleResumeTransferMessage, KEY, true),
  'resume-accept': row(handleResumeAcceptMessage, KEY, false),
  'resume-reject': row(handleResumeRejectMessage, KEY, false),
  'share-list': row(handleShareListMessage, KEY, false),
  'share-browse-resp': row(handleShareBrowseRespMessage, KEY, false),
  'share-view-resp': row(handleShareViewRespMessage, KEY, false),
  'share-view-bin-resp': row(handleShareViewBinRespMessage, KEY, false),
  'share-revoke': row(handleShareRevokeMessage, KEY, false),
  'share-browse-req': row(handleShareBrowseReqMessage, KEY, true),
  'share-pull-req': row(handleSharePullReqMessage, KEY, true),
  'share-view-req': row(handleShareViewReqMessage, KEY, true),
  'share-view-bin-req': row(handleShareViewBinReqMessage, KEY, true),
};

// What changes the stored contacts and messages (or their status), what
// asks for or brings a conversation's rows, what offers, carries or asks for
// files, every call signal and a rotation notice act only on a link that carried the peer's verified key
// exchange: the node names the peer of every link, and only that exchange
// proves it. Before it they are dropped and counted. Links to the user's own
// devices exchange no keys.
export const provenLinkTypes = new Set([
  'chat',
  'message-delivered',
  'message-read',
  'message-reaction',
  'message-edit',
  'message-deleted',
  'contact-response',
  'contact-remove',
  'contact-delete',
  // A contact's syncs read and write its conversation.
  'sync-request',
  'sync-response',
  'cr-sync-request',
  'cr-sync-response',
  'cr-sync-push',
  // A call rings and takes the microphone in the contact's name.
  'call-offer',
  'call-answer',
  'call-end',
  'call-mute',
  'screen-share',
  'voice-sdp',
  'voice-ice',
  // A node holds the peer's signature over 32 bytes of its choosing (its
  // registration challenge is signed in the form a rotation notice is):
  // only the peer's own link may tell of a new identity.
  'key-rotated',
  // An offer and a share event are records in the contact's name; the
  // requests would hand the user's shared files to whoever is on the link.
  'file-offer',
  'file-accept',
  'file-chunk',
  'resume-transfer',
  'resume-accept',
  'resume-reject',
  'share-list',
  'share-revoke',
  'share-browse-req',
  'share-browse-resp',
  'share-pull-req',
  'share-view-req',
  'share-view-resp',
  'share-view-bin-req',
  'share-view-bin-resp',
]);

// Kinds of message other clients send that this one does not take.
export const unsupportedTypes = new Set(['dir-offer', 'file-request', 'group-invite', 'group-leave', 'group-member-removed']);

// A bad text never rejects: it is counted and logged here.
export async function handlePeerMessage(context, key, text) {
  const { blocklist, metrics } = context.session;
  const log = context.session.log.webrtc;
  const id8 = String(key).slice(0, 8);
  const reject = () => metrics.count('webrtc.rejected', 1);

  if (blocklist.isBlocked(key)) {
    reject();
    return;
  }
  if (!isWithinPeerMessageSize(text)) {
    log.warn(`rejected oversized message from ${id8}...`);
    reject();
    return;
  }
  try {
    const message = JSON.parse(text);
    if (!isNonEmptyString(message.type)) {
      log.warn(`rejected message without type from ${id8}`);
      reject();
      return;
    }
    const { type } = message;
    // A check still running on this link is waited for: the peer's exchange
    // is its first message, so what follows it may arrive before it is checked.
    const unproven = async () => {
      if (!provenLinkTypes.has(type) || isSelfKey(key) || (await context.linkVerification())) return false;
      log.warn(`dropped ${type} from ${id8}... — the link carried no verified key exchange`);
      reject();
      return true;
    };
    if (type === 'voice-sdp' || type === 'voice-ice') {
      if (!(await unproven())) context.onCallSignal(key, message);
      return;
    }
    const peer = isSelfKey(key) && context.localPeerId ? context.localPeerId : key;
    const v = message.v ?? 1;
    if (v > peerProtocolVersion) log.warn(`peer ${id8} uses protocol v${v} (we support v${peerProtocolVersion})`);

    const entry = Object.prototype.hasOwnProperty.call(dispatchTable, type) ? dispatchTable[type] : null;
    if (!entry) {
      if (unsupportedTypes.has(type)) log.warn(`received unsupported ${type} from ${id8}`);
      else {
        log.warn(`rejected unknown message type from ${id8}`);
        reject();
      }
      return;
    }
    if (await unproven()) return;
    const pending =
      entry.given === NONE
        ? entry.handler(context, message)
        : entry.handler(context, entry.given === KEY ? key : peer, message, text.length);
    if (entry.awaited) await pending;
  } catch {
    reject();
    log.warn(`invalid message from ${id8}`);
  }
}
