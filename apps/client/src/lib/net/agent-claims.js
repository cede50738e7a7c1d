// Claiming ownership of an agent peer: "claim-request" to the agent, its
// "claim-challenge" signed with the identity key ("claim-response"), and its
// verdict ("claim-result"). A claimed agent is remembered as owned and
// becomes an accepted contact.
//
// The claim functions take a claim context: the send context's members
// (connMgr, identityRef, discoveryClient, session) and the run's
// claimingPeers (agent ids with a claim in progress) and claimTimers.
// The two handlers get (context, key, message) with the connection key.
import { createStore } from '../platform/store.js';
import { short } from '../platform/log.js';
import { isNonEmptyString, isPublicKeyHex, isTruthyVerdict } from './limits.js';
import { normalizePeerId } from './peer-id.js';
import { wire } from './wire.js';

export const OWNED_AGENTS_KEY = 'tarnwick:owned-bots';
export const claimTimeoutMs = 25000;
export const maxClaimEntries = 100;
export const maxNonceChars = 256;

// ---- the owned list ----------------------------------------------------------------

export function readOwnedAgents(storage) {
  try {
    const value = JSON.parse(storage.read(OWNED_AGENTS_KEY) ?? 'null');
    return new Set(Array.isArray(value) ? value.filter((v) => typeof v === 'string') : []);
  } catch {
    return new Set();
  }
}

export function isOwnedAgent(storage, peerId) {
  return readOwnedAgents(storage).has(peerId);
}

export function addOwnedAgent(storage, peerId) {
  const owned = readOwnedAgents(storage);
  if (owned.has(peerId)) return;
  owned.add(peerId);
  storage.write(OWNED_AGENTS_KEY, JSON.stringify(Array.from(owned)));
}

// ---- the claim store -----------------------------------------------------------------

// agent peer id -> {phase, reason?, ownerPeerId?}; memory only, one per
// session, read by the claim form through its notifier.
export function createClaimStore() {
  const states = new Map();
  const notifier = createStore();
  return {
    setClaimState(peerId, state) {
      states.set(peerId, state);
      if (states.size > maxClaimEntries) states.delete(states.keys().next().value);
      notifier.notify();
    },
    getClaimState: (peerId) => states.get(peerId),
    clearClaimState(peerId) {
      if (states.delete(peerId)) notifier.notify();
    },
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

// ---- one claim ---------------------------------------------------------------------

function stopClaiming(ctx, peerId) {
  ctx.claimingPeers.delete(peerId);
  ctx.session.clock.clearTimeout(ctx.claimTimers.get(peerId));
  ctx.claimTimers.delete(peerId);
  ctx.session.presence.clearConnecting(peerId);
}

export function restartClaimTimer(ctx, peerId) {
  const { clock, claimStore, presence, log } = ctx.session;
  clock.clearTimeout(ctx.claimTimers.get(peerId));
  const timer = clock.setTimeout(() => {
    if (ctx.claimTimers.get(peerId) === timer) ctx.claimTimers.delete(peerId);
    if (!ctx.claimingPeers.has(peerId)) return;
    ctx.claimingPeers.delete(peerId);
    presence.clearConnecting(peerId);
    claimStore.setClaimState(peerId, { phase: 'failed', reason: 'timed out' });
    log.webrtc.warn(`claim to ${short(peerId)} timed out`);
  }, claimTimeoutMs);
  ctx.claimTimers.set(peerId, timer);
}

// The hooks the peer-message context carries for the two handlers.
export function claimHooks(ctx) {
  return {
    onClaimResponseSent: (peerId) => {
      if (ctx.claimingPeers.has(peerId)) restartClaimTimer(ctx, peerId);
    },
    onClaimResolved: (peerId) => {
      ctx.session.clock.clearTimeout(ctx.claimTimers.get(peerId));
      ctx.claimTimers.delete(peerId);
      ctx.session.presence.clearConnecting(peerId);
    },
  };
}

// An id typed in capitals or with spaces around it names the same agent.
export function claimAgent(ctx, typedId) {
  const { claimStore, presence, log } = ctx.session;
  const own = ctx.identityRef.current?.public_key;
  if (!own) return;
  const peerId = normalizePeerId(typedId);
  if (!isPublicKeyHex(peerId)) {
    claimStore.setClaimState(peerId, { phase: 'failed', reason: 'invalid peer ID' });
    return;
  }
  if (peerId === own) {
    claimStore.setClaimState(peerId, { phase: 'failed', reason: 'cannot claim yourself' });
    return;
  }
  if (ctx.claimingPeers.has(peerId)) return;
  ctx.claimingPeers.add(peerId);
  presence.markConnecting(peerId);
  restartClaimTimer(ctx, peerId);
  const conn = ctx.connMgr.get(peerId);
  if (conn?.isOpen) {
    claimStore.setClaimState(peerId, { phase: 'claiming' });
    conn.send(wire({ type: 'claim-request' }));
    log.webrtc.info(`sent claim-request to ${short(peerId)} (existing link)`);
    return;
  }
  claimStore.setClaimState(peerId, { phase: 'connecting' });
  ctx.discoveryClient?.connectToPeer(peerId);
}

export function dismissClaim(ctx, peerId) {
  stopClaiming(ctx, peerId);
  ctx.session.claimStore.clearClaimState(peerId);
}

// Open sequence: the claim request to an agent being claimed.
export function sendClaimRequest(ctx, peerId, send) {
  ctx.session.claimStore.setClaimState(peerId, { phase: 'claiming' });
  send({ type: 'claim-request' });
  ctx.session.log.webrtc.info(`sent claim-request to ${short(peerId)}`);
}

// The link to an agent being claimed closed.
export function claimLinkLost(ctx, peerId) {
  stopClaiming(ctx, peerId);
  ctx.session.claimStore.setClaimState(peerId, { phase: 'failed', reason: 'connection lost' });
}

// ---- the agent's messages --------------------------------------------------------------

function unsolicited(context, key, what) {
  if (context.claimingPeers?.has(key)) return false;
  context.session.log.webrtc.warn(`ignoring unsolicited ${what} from ${short(key)}`);
  context.session.metrics.count('webrtc.rejected', 1);
  return true;
}

function fail(context, key, reason) {
  context.claimingPeers.delete(key);
  context.onClaimResolved(key);
  context.session.claimStore.setClaimState(key, { phase: 'failed', reason });
}

export async function handleClaimChallengeMessage(context, key, message) {
  if (unsolicited(context, key, 'claim-challenge')) return;
  const { commands, log } = context.session;
  const { nonce } = message;
  if (!isNonEmptyString(nonce) || nonce.length > maxNonceChars) {
    log.webrtc.warn(`invalid claim-challenge nonce from ${short(key)}`);
    fail(context, key, 'invalid challenge');
    return;
  }
  let signature;
  try {
    signature = await commands.signOwnerClaim({ agentPeerId: key, nonce });
  } catch (err) {
    log.crypto.error('failed to sign claim challenge:', err);
    fail(context, key, 'signing failed');
    return;
  }
  // A verdict or the timer ended the claim while it was being signed.
  if (!context.claimingPeers.has(key)) return;
  const conn = context.connMgr.get(key);
  if (!conn?.isOpen) {
    log.webrtc.warn(`cannot send claim-response to ${short(key)} — link closed`);
    fail(context, key, 'connection lost');
    return;
  }
  conn.send(wire({ type: 'claim-response', signature }));
  context.onClaimResponseSent(key);
  log.webrtc.info(`signed + sent claim-response to ${short(key)}`);
}

export async function handleClaimResultMessage(context, key, message) {
  if (unsolicited(context, key, 'claim-result')) return;
  const { claimStore, contacts, log, storage } = context.session;
  context.claimingPeers.delete(key);
  context.onClaimResolved(key);
  if (!isTruthyVerdict(message.accepted)) {
    const reason = isNonEmptyString(message.reason) ? message.reason : 'claim rejected';
    log.webrtc.warn(`claim rejected by agent ${short(key)}: ${reason}`);
    claimStore.setClaimState(key, { phase: 'failed', reason });
    return;
  }
  // An agent that reports another owner has not become ours.
  const owner = message.ownerPeerId;
  const own = context.identityRef.current?.public_key;
  if (owner !== undefined && owner !== null && (typeof owner !== 'string' || owner.toLowerCase() !== own)) {
    log.webrtc.warn(`claim to ${short(key)} accepted for another owner`);
    claimStore.setClaimState(key, { phase: 'failed', reason: 'claimed by another owner' });
    return;
  }
  log.webrtc.info(`claim accepted by agent ${short(key)} — now its owner`);
  addOwnedAgent(storage, key);
  claimStore.setClaimState(key, typeof owner === 'string' ? { phase: 'claimed', ownerPeerId: owner } : { phase: 'claimed' });
  const contact = contacts.getContact(key);
  if (!contact) await contacts.addContact(key, '', 'accepted', 'outgoing');
  else if (contact.status !== 'accepted') await contacts.setContactStatus(key, 'accepted');
}
