// Contact requests, answers, withdrawals and deletions between two peers.
//
// A request travels through the discovery node and over a peer connection;
// the answer only over a connection. Requests without an answer are re-sent
// through the node. What the node relays is taken for a request at most: a
// node frame never accepts anything, and a contact becomes accepted only by
// the user or by a message the peer sent over its own connection.
// Each handler gets (context, key, message) with the connection key.
import { isDisplayName, isPublicKeyHex } from './limits.js';
import { isOwnedAgent } from './agent-claims.js';
import { wire } from './wire.js';
import { makePeerSender, relayForContact } from './peer-sender.js';
import { id8 } from '../platform/log.js';

export const retryTickMs = 5000;
export const retryFirstDelayMs = 5000;
export const retryMaxDelayMs = 60000;
export const declinedRequestsKey = 'tarnwick:declined-contact-requests';
export const maxDeclinedRequests = 1000;
// Requests waiting for the user's answer; a newer one pushes out the oldest.
export const maxPendingIncomingRequests = 100;

// Requests the node is asked to deliver again until the peer answers: the
// first attempt at the next tick, then at least 10, 20, 40 and 60 s apart,
// and every 60 s from then on, without limit.
export function createContactRequestRetryQueue({ clock, log }) {
  const entries = new Map();
  let timer = null;
  let callback = null;

  function stopTimer() {
    clock.clearInterval(timer);
    timer = null;
  }

  function tick() {
    const now = clock.now();
    for (const entry of Array.from(entries.values())) {
      if (now - entry.lastAttempt < Math.min(retryFirstDelayMs * 2 ** entry.attempts, retryMaxDelayMs)) continue;
      entry.attempts += 1;
      entry.lastAttempt = now;
      try {
        callback?.(entry.targetPeerId, entry.displayName);
      } catch (err) {
        log.sync.error('Contact request retry callback failed:', err);
      }
    }
    if (entries.size === 0 && timer !== null) {
      stopTimer();
      log.sync.info('stopped empty retry loop');
    }
  }

  function addContactRequestRetry(targetPeerId, displayName) {
    entries.set(targetPeerId, { targetPeerId, displayName, startedAt: clock.now(), attempts: 0, lastAttempt: 0 });
    log.sync.info(`added contact request to retry queue: ${id8(targetPeerId)}...`);
    if (timer === null) {
      timer = clock.setInterval(tick, retryTickMs);
      log.sync.info('starting contact request retry loop');
    }
  }

  function removeContactRequestRetry(targetPeerId) {
    if (!entries.delete(targetPeerId)) return;
    log.sync.info(`removed contact request from retry queue: ${id8(targetPeerId)}...`);
    if (entries.size === 0 && timer !== null) {
      stopTimer();
      log.sync.info('stopped contact request retry loop');
    }
  }

  function clearContactRequestRetries() {
    stopTimer();
    entries.clear();
    log.sync.info('contact request manager cleaned up');
  }

  return {
    addContactRequestRetry,
    removeContactRequestRetry,
    clearContactRequestRetries,
    setContactRequestRetryCallback(fn) {
      callback = typeof fn === 'function' ? fn : null;
    },
    hasContactRequestRetry: (peerId) => entries.has(peerId),
  };
}

// Peers whose request the user declined, newest last, kept in local storage
// (at most `maxDeclinedRequests`). Their later requests are dropped without
// a trace until the user asks that peer.
export function createDeclinedRequests(storage) {
  function read() {
    try {
      const list = JSON.parse(storage.read(declinedRequestsKey) ?? '[]');
      return Array.isArray(list) ? list.filter((id) => typeof id === 'string') : [];
    } catch {
      return [];
    }
  }
  function write(list) {
    try {
      storage.write(declinedRequestsKey, JSON.stringify(list.slice(-maxDeclinedRequests)));
    } catch {
      /* then the next request shows again */
    }
  }
  return {
    has: (peerId) => read().includes(peerId),
    remember(peerId) {
      write([...read().filter((id) => id !== peerId), peerId]);
    },
    forget(peerId) {
      const list = read();
      if (list.includes(peerId)) write(list.filter((id) => id !== peerId));
    },
  };
}

// The session's contact-request state: the retry queue, the peers a request
// went to since start (sentContactRequests), the remembered declines, and
// the links the open sequence went past (answeredLinks: link -> whether it
// carried this side's acceptance).
export function createContactRequests({ clock, log, storage }) {
  return {
    retries: createContactRequestRetryQueue({ clock, log }),
    sentContactRequests: new Set(),
    declined: createDeclinedRequests(storage),
    answeredLinks: new WeakMap(),
  };
}

// Puts the message on the key's connection when it is open; whether it went.
function sendOnLink(connMgr, key, message) {
  const conn = connMgr.get(key);
  return Boolean(conn?.isOpen) && conn.send(wire(message)) !== false;
}

const ownName = (identityRef) => identityRef.current?.display_name ?? '';

function sendAcceptance(session, connMgr, identityRef, key) {
  const sent = sendOnLink(connMgr, key, { type: 'contact-response', accepted: true, displayName: ownName(identityRef) });
  const link = connMgr.get(key);
  if (sent && link && session.contactRequests.answeredLinks.has(link)) session.contactRequests.answeredLinks.set(link, true);
  return sent;
}

// A request waiting for the user's answer, from a peer or through the node:
// at most `maxPendingIncomingRequests` wait, the oldest unanswered giving way.
// The count and the additions happen in one turn, so requests arriving side
// by side cannot pass the bound.
function addIncomingRequest(session, peerId, displayName) {
  const { contacts, log } = session;
  const waiting = contacts
    .getContacts()
    .filter((c) => c.status === 'pending' && c.direction === 'incoming')
    .sort((a, b) => a.addedAt - b.addedAt);
  for (const old of waiting.slice(0, Math.max(0, waiting.length + 1 - maxPendingIncomingRequests))) {
    log.sync.info(`contact request from ${id8(old.peerId)}... gives way to a newer one`);
    contacts.removeContact(old.peerId);
  }
  return contacts.addContact(peerId, displayName, 'pending', 'incoming');
}

// ---- operations (network context); ctx is a SendContext ----------------------

export function sendContactRequest(ctx, peerId) {
  const { session, identityRef, discoveryClient } = ctx;
  const identity = identityRef.current;
  if (!identity) return;
  const { contacts, contactRequests, log } = session;
  const state = contacts.getContactState(peerId);
  if (state && (state.status === 'accepted' || state.direction === 'outgoing')) return;
  const name = identity.display_name ?? '';
  contacts.addContact(peerId, '', 'pending', 'outgoing');
  contactRequests.sentContactRequests.add(peerId);
  contactRequests.declined.forget(peerId);
  contactRequests.retries.addContactRequestRetry(peerId, name);
  if (discoveryClient) {
    discoveryClient.sendContactRequest(peerId, name);
    discoveryClient.connectToPeer(peerId);
    log.sync.info(`sent contact request via server to ${id8(peerId)}... (starting infinite retry)`);
  } else {
    log.sync.warn('cannot send contact request: discovery client not connected');
  }
}

export async function respondToContactRequest(ctx, peerId, accept) {
  const { session, identityRef, connMgr, discoveryClient } = ctx;
  if (!identityRef.current) return;
  const { contacts, contactRequests } = session;
  if (accept) {
    contacts.setContactStatus(peerId, 'accepted');
    contactRequests.retries.removeContactRequestRetry(peerId);
  } else {
    await contacts.removeContact(peerId);
    contactRequests.declined.remember(peerId);
  }
  const sent = accept
    ? sendAcceptance(session, connMgr, identityRef, peerId)
    : sendOnLink(connMgr, peerId, { type: 'contact-response', accepted: false, displayName: ownName(identityRef) });
  if (sent) return;
  if (accept && discoveryClient) discoveryClient.connectToPeer(peerId);
}

export function cancelContactRequest(ctx, peerId) {
  const { session, connMgr } = ctx;
  const { contacts, contactRequests } = session;
  contactRequests.retries.removeContactRequestRetry(peerId);
  contactRequests.sentContactRequests.delete(peerId);
  contacts.removeContact(peerId);
  sendOnLink(connMgr, peerId, { type: 'contact-remove' });
}

// A contact deleted for both, here or on another own device: it ends on
// this device with its conversation, and a request to it stops going out
// through the node.
export function forgetContact(session, own, peerId) {
  const { contacts, contactRequests, messageStore } = session;
  if (own) messageStore.deleteConversation(own, peerId);
  contacts.removeContact(peerId);
  contactRequests.retries.removeContactRequestRetry(peerId);
  contactRequests.sentContactRequests.delete(peerId);
  contacts.notifyContactDeleted(peerId);
}

export function deleteContact(ctx, peerId) {
  const { session, identityRef } = ctx;
  const { deleteOutbox } = session;
  forgetContact(session, identityRef.current?.public_key, peerId);
  deleteOutbox.queueContactDeletion(peerId);
  // Without a link here, the own devices are told: the one linked to the
  // peer sends it now (or keeps it for its next link).
  if (!deleteOutbox.flushDeleteOutbox(peerId, makePeerSender(ctx, peerId))) relayForContact(ctx, peerId, { type: 'contact-delete', messageIds: [] });
}

// ---- handlers ------------------------------------------------------------------

export async function handleContactRequestMessage(context, key, message) {
  const { session, connMgr, identityRef } = context;
  const { contacts, contactRequests, log, metrics, notifications, peerNames } = session;
  const { displayName } = message;
  if (!isDisplayName(displayName)) {
    log.webrtc.warn(`rejected contact-request with empty displayName from ${id8(key)}`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  if (!contacts.getContactState(key) && contactRequests.declined.has(key)) return;
  // From a known contact the request renames it, or accepts the user's own
  // request: only on a link that proved it is the peer's.
  if (contacts.getContactState(key) && !(await context.linkVerification())) {
    log.webrtc.warn(`ignored contact-request from ${id8(key)}... — the link carried no verified key exchange`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  const state = contacts.getContactState(key);
  peerNames.setPeerName(key, displayName);
  const accept = () => sendAcceptance(session, connMgr, identityRef, key);

  if (state?.status === 'accepted') {
    accept();
    return;
  }
  if (state?.direction === 'outgoing') {
    // Both sides asked: the peer's own request is its consent.
    await contacts.setContactStatus(key, 'accepted');
    contactRequests.retries.removeContactRequestRetry(key);
    accept();
    log.sync.info(`auto-accepted simultaneous contact request from ${id8(key)}...`);
    await notifications.notifyContactAccepted(displayName, key);
    return;
  }
  if (state) return; // pending and incoming: asked already
  if (isOwnedAgent(session.storage, key) && notifications.getBotAutoApprovalEnabled()) {
    await contacts.addContact(key, displayName, 'accepted', 'incoming');
    log.sync.info(`auto-approved bot contact request from ${id8(key)}...`);
    accept();
    await notifications.notifyContactAccepted(displayName, key);
    return;
  }
  await addIncomingRequest(session, key, displayName);
  log.sync.info(`received contact request from ${id8(key)}...`);
  await notifications.notifyContactRequest(displayName, key);
}

export async function handleContactResponseMessage(context, key, message) {
  const { contacts, contactRequests, log, metrics, notifications, peerNames } = context.session;
  const { displayName, accepted } = message;
  if (!isDisplayName(displayName)) {
    log.webrtc.warn(`rejected contact-response with invalid displayName from ${id8(key)}`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  peerNames.setPeerName(key, displayName);
  if (typeof accepted !== 'boolean') return;
  contactRequests.retries.removeContactRequestRetry(key);
  if (!accepted) {
    await contacts.removeContact(key);
    log.sync.info(`contact request declined by ${id8(key)}...`);
    return;
  }
  const state = contacts.getContactState(key);
  if (state?.status === 'accepted') {
    await contacts.setContactDisplayName(key, displayName);
    return;
  }
  // Only an own request can be accepted: a pending incoming contact or a
  // stranger answering "accepted" would otherwise make itself a contact.
  if (state?.direction !== 'outgoing') {
    log.sync.info(`ignoring unsolicited contact acceptance from ${id8(key)}...`);
    return;
  }
  await contacts.setContactStatus(key, 'accepted');
  await contacts.setContactDisplayName(key, displayName);
  log.sync.info(`contact request accepted by ${id8(key)}...`);
  await notifications.notifyContactAccepted(displayName, key);
}

export async function handleContactRemoveMessage(context, key) {
  await context.session.contacts.removeContact(key);
}

export async function handleContactDeleteMessage(context, key) {
  const { contacts, log, messageStore } = context.session;
  const own = context.identityRef.current?.public_key;
  if (own) await messageStore.deleteConversation(own, key);
  await contacts.removeContact(key);
  contacts.notifyContactDeleted(key);
  log.sync.info(`contact ${id8(key)}... deleted us — wiped the conversation`);
}

// ---- open sequence, steps 6 and 7 ---------------------------------------------

// `send(message)` puts a message on `link`, the connection that just
// opened. From here on the link is answered by answerAcceptedContacts.
export function sendContactOpenSteps({ session, identityRef }, key, send, link = null) {
  if (!identityRef.current) return;
  const { sentContactRequests, answeredLinks } = session.contactRequests;
  if (link) answeredLinks.set(link, false);
  const contact = session.contacts.getContact(key);
  if (!contact) return;
  const displayName = ownName(identityRef);
  if (contact.status === 'pending' && contact.direction === 'outgoing' && !sentContactRequests.has(key)) {
    sentContactRequests.add(key);
    send({ type: 'contact-request', displayName });
  }
  if (contact.status === 'accepted' && contact.direction === 'incoming') {
    send({ type: 'contact-response', accepted: true, displayName });
    if (link) answeredLinks.set(link, true);
  }
}

// A request accepted after its link opened, here or on another own device
// (the contact list comes by sync), is answered on the link this device
// holds: the requester hears of it from whichever device holds its link,
// at once, and not only at that link's next opening. Each link carries the
// answer once, after its open sequence went past the contact steps. Run
// whenever the contacts change. ctx is a SendContext.
export function answerAcceptedContacts({ session, connMgr, identityRef }) {
  if (!identityRef.current) return;
  const { answeredLinks } = session.contactRequests;
  for (const key of connMgr.getConnectedPeerIds()) {
    const link = connMgr.get(key);
    if (!link?.isOpen || answeredLinks.get(link) !== false) continue;
    const contact = session.contacts.getContact(key);
    if (contact?.status !== 'accepted' || contact.direction !== 'incoming') continue;
    if (sendAcceptance(session, connMgr, identityRef, key)) session.log.sync.info(`told ${id8(key)}... of its acceptance on the link this device holds`);
  }
}

// ---- the node-relayed request ----------------------------------------------------

// onContactRequest of the discovery handlers. ctx is a SendContext. The node
// may forge it: it can only create a pending incoming request here.
export async function handleNodeContactRequest(ctx, fromPeerId, displayName) {
  const { session, connMgr, discoveryClient } = ctx;
  const { blocklist, contacts, contactRequests, log, notifications } = session;
  if (!isPublicKeyHex(fromPeerId) || !isDisplayName(displayName)) {
    log.discovery.warn('rejected contact-request from the node with invalid fields');
    return;
  }
  const peerId = fromPeerId.toLowerCase();
  if (blocklist.isBlocked(peerId)) return;
  const state = contacts.getContactState(peerId);
  if (!state && contactRequests.declined.has(peerId)) return;

  if (state?.status === 'pending' && state.direction === 'outgoing') {
    // Both asked. The peer's consent has to come over its own link: the
    // request goes there, where the peer answers it.
    log.sync.info(`simultaneous server contact request from ${id8(peerId)}... — asking over the link`);
    contactRequests.sentContactRequests.delete(peerId);
    if (connMgr.get(peerId)?.isOpen) sendContactOpenSteps(ctx, peerId, (message) => sendOnLink(connMgr, peerId, message));
    else discoveryClient?.connectToPeer(peerId);
    return;
  }
  if (state?.status === 'accepted') {
    // The peer still asks: it never heard the answer. It goes on the link
    // this device holds (the device with the peer's link answers the same
    // request), or on the next link opened to it.
    if (sendAcceptance(session, connMgr, ctx.identityRef, peerId)) {
      log.sync.info(`answered a repeated contact request from ${id8(peerId)}... as accepted`);
      return;
    }
    log.sync.debug(`repeated contact request from ${id8(peerId)}... (already accepted) — dialling it to answer`);
    discoveryClient?.connectToPeer(peerId);
    return;
  }
  if (state) {
    log.sync.debug(`ignoring duplicate contact request from ${id8(peerId)}... (already ${state.status})`);
    return;
  }
  log.sync.info(`received contact request via server from ${id8(peerId)}... (${displayName})`);
  await addIncomingRequest(session, peerId, displayName);
  await notifications.notifyContactRequest(displayName, peerId);
}
