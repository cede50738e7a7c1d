import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCommands } from '../native/commands.js';
import { createMemoryStorage } from '../platform/storage.js';
import { createSession } from '../session.js';
import { handlePeerMessage } from '../protocol/peer-protocol.js';
import { makePeerMessageContext, makeSendContext } from './contexts.js';
import {
  answerAcceptedContacts,
  cancelContactRequest,
  createContactRequestRetryQueue,
  declinedRequestsKey,
  handleNodeContactRequest,
  respondToContactRequest,
  sendContactOpenSteps,
  sendContactRequest,
} from './contact-protocol.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { createDeviceNet } from '../../testing/devices.js';
import { recordingLog, testDeps } from '../../testing/fakes.js';

const OWN = '0'.repeat(64);
const PEER = 'c'.repeat(64);

// One side: a session over a fake core, with an open link to PEER whose sent
// messages are kept, and a node client that records what it is asked.
function side({ linked = true } = {}) {
  const core = createFakeCore({ peerId: OWN, displayName: 'Me' });
  const log = recordingLog();
  const session = createSession(testDeps({ commands: createCommands(core.invoke), log, storage: createMemoryStorage() }));
  const sent = [];
  const link = { isOpen: linked, send: (text) => sent.push(JSON.parse(text)) };
  const connMgr = { get: (key) => (key === PEER ? link : undefined), sendTo: (key, text) => key === PEER && linked && link.send(text) };
  const identityRef = { current: { public_key: OWN, display_name: 'Me' } };
  const node = [];
  const discoveryClient = {
    connectToPeer: (id) => node.push(['connect-to-peer', id]),
    sendContactRequest: (id, name) => node.push(['contact-request', id, name]),
  };
  // The peer's links carried both key exchanges.
  const peerContext = () => makePeerMessageContext({ connMgr, identityRef, session, linkVerification: () => true });
  const sendContext = () => makeSendContext({ connMgr, identityRef, discoveryClient, session, isLinkProven: () => true });
  const notified = () => core.callsOf('plugin:notification|notify').map((a) => a.options.title);
  const state = () => {
    const c = session.contacts.getContact(PEER);
    return c ? `${c.status} ${c.direction}` : 'none';
  };
  const texts = () => log.lines.map((l) => l.slice(1).map(String).join(' '));
  const fromPeer = (message, key = PEER) => handlePeerMessage(peerContext(), key, JSON.stringify({ ...message, v: 3 }));
  return { core, session, sent, node, link, connMgr, peerContext, sendContext, notified, state, texts, fromPeer, log };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function given(s, before) {
  const { contacts, contactRequests } = s.session;
  if (before === 'none') return;
  const [status, direction] = before.split(' ');
  await contacts.addContact(PEER, 'Old name', status, direction);
  if (direction === 'outgoing' && status === 'pending') {
    contactRequests.retries.addContactRequestRetry(PEER, 'Me');
    contactRequests.sentContactRequests.add(PEER);
  }
}

const events = {
  request: (s) => s.fromPeer({ type: 'contact-request', displayName: 'Peer' }),
  'response true': (s) => s.fromPeer({ type: 'contact-response', accepted: true, displayName: 'Peer' }),
  'response false': (s) => s.fromPeer({ type: 'contact-response', accepted: false, displayName: 'Peer' }),
  remove: (s) => s.fromPeer({ type: 'contact-remove' }),
  delete: (s) => s.fromPeer({ type: 'contact-delete' }),
  'node request': (s) => handleNodeContactRequest(s.sendContext(), PEER.toUpperCase(), 'Peer'),
  'node request, no link': (s) => {
    s.link.isOpen = false;
    return handleNodeContactRequest(s.sendContext(), PEER, 'Peer');
  },
};

const accepted = { type: 'contact-response', accepted: true, displayName: 'Me', v: undefined };
const asked = { type: 'contact-request', displayName: 'Me', v: undefined };
const REQUEST = 'Contact Request';
const ACCEPTED = 'Contact Request Accepted';

describe('contact protocol: (state, event) -> (state, sent, notification, retry entry)', () => {
  afterEach(() => vi.useRealTimers());

  // sent: messages on the link; node: what the node client was asked.
  const table = [
    ['none', 'request', 'pending incoming', [], [REQUEST], false],
    ['pending incoming', 'request', 'pending incoming', [], [], false],
    ['pending outgoing', 'request', 'accepted outgoing', [accepted], [ACCEPTED], false],
    ['accepted incoming', 'request', 'accepted incoming', [accepted], [], false],
    ['pending outgoing', 'response true', 'accepted outgoing', [], [ACCEPTED], false],
    // Only an own request can be accepted; an accepted contact only gets its name.
    ['accepted outgoing', 'response true', 'accepted outgoing', [], [], false],
    ['pending incoming', 'response true', 'pending incoming', [], [], false],
    ['none', 'response true', 'none', [], [], false],
    ['accepted incoming', 'response false', 'none', [], [], false],
    ['pending outgoing', 'response false', 'none', [], [], false],
    ['accepted outgoing', 'remove', 'none', [], [], false],
    ['pending outgoing', 'remove', 'none', [], [], true],
    ['accepted incoming', 'delete', 'none', [], [], false],
    ['none', 'node request', 'pending incoming', [], [REQUEST], false],
    // A node frame accepts nothing: the request goes over the link instead.
    ['pending outgoing', 'node request', 'pending outgoing', [asked], [], true],
    ['pending incoming', 'node request', 'pending incoming', [], [], false],
    // The peer still asks: it never heard the answer, which goes on the link.
    ['accepted incoming', 'node request', 'accepted incoming', [accepted], [], false],
    ['accepted outgoing', 'node request', 'accepted outgoing', [accepted], [], false],
  ];

  it.each(table)('%s + %s -> %s', async (before, event, after, sent, notified, retry) => {
    const s = side();
    await given(s, before);
    await events[event](s);
    await settle();
    expect(s.state()).toBe(after);
    expect(s.sent).toEqual(sent.map(({ v: _, ...m }) => ({ ...m, v: 3 })));
    expect(s.notified()).toEqual(notified);
    expect(s.session.contactRequests.retries.hasContactRequestRetry(PEER)).toBe(retry);
    s.session.close();
  });

  it('an acceptance names the contact; an accepted contact gets its name refreshed, nothing else', async () => {
    const s = side();
    await given(s, 'pending outgoing');
    await events['response true'](s);
    expect(s.session.contacts.getContact(PEER).displayName).toBe('Peer');
    await s.fromPeer({ type: 'contact-response', accepted: true, displayName: 'Renamed' });
    expect(s.session.contacts.getContact(PEER).displayName).toBe('Renamed');
    expect(s.notified()).toEqual([ACCEPTED]);
  });

  it('"contact-delete" wipes the conversation and tells the listeners', async () => {
    const s = side();
    await given(s, 'accepted outgoing');
    const deleted = [];
    s.session.contacts.onContactDeleted((id) => deleted.push(id));
    await events.delete(s);
    expect(s.core.callsOf('db_delete_messages_for_peer')).toEqual([{ peerId1: OWN, peerId2: PEER }]);
    expect(deleted).toEqual([PEER]);
  });

  it('the node path: an accepted contact without a link is dialled, to be answered there; a pending outgoing one too', async () => {
    const s = side();
    await given(s, 'accepted incoming');
    await events['node request, no link'](s);
    expect(s.node).toEqual([['connect-to-peer', PEER]]);
    expect(s.sent).toEqual([]);
    const t = side();
    await given(t, 'pending outgoing');
    await events['node request, no link'](t);
    expect(t.node).toEqual([['connect-to-peer', PEER]]);
    // The open sequence now sends the request over the new link.
    expect(t.session.contactRequests.sentContactRequests.has(PEER)).toBe(false);
    expect(t.state()).toBe('pending outgoing');
  });

  it.each([
    ['a peer id that is not 64 hex digits', 'c'.repeat(63), 'Peer'],
    ['an empty name', PEER, ''],
    ['a name of 51 characters', PEER, 'n'.repeat(51)],
    ['a name that is no text', PEER, 5],
  ])('drops a node request with %s, with a warning', async (_, from, name) => {
    const s = side();
    await handleNodeContactRequest(s.sendContext(), from, name);
    expect(s.state()).toBe('none');
    expect(s.notified()).toEqual([]);
    expect(s.texts()).toContain('[discovery] rejected contact-request from the node with invalid fields');
  });

  it.each([
    ['empty', ''],
    ['51 characters', 'n'.repeat(51)],
  ])('rejects a peer request whose name is %s', async (_, displayName) => {
    const s = side();
    await s.fromPeer({ type: 'contact-request', displayName });
    expect(s.state()).toBe('none');
    expect(s.session.metrics.get('webrtc.rejected')).toBe(1);
    expect(s.texts()).toContain(`[webrtc] rejected contact-request with empty displayName from ${PEER.slice(0, 8)}`);
  });

  it('a request accepted after its link opened (here or by sync from another own device) is answered on that link once', async () => {
    const s = side();
    s.connMgr.getConnectedPeerIds = () => new Set([PEER]);
    await given(s, 'pending incoming');
    const ctx = s.sendContext();
    // The link opened while the request waited: its open steps sent nothing.
    sendContactOpenSteps(ctx, PEER, (m) => s.link.send(JSON.stringify(m)), s.link);
    answerAcceptedContacts(ctx);
    expect(s.sent).toEqual([]);
    // Accepted on another own device: the contact list came by sync.
    await s.session.contacts.setContactStatus(PEER, 'accepted');
    answerAcceptedContacts(ctx);
    answerAcceptedContacts(ctx);
    expect(s.sent).toEqual([{ ...accepted, v: 3 }]);
    // A link whose open steps answered already gets nothing more.
    const t = side();
    t.connMgr.getConnectedPeerIds = () => new Set([PEER]);
    await given(t, 'accepted incoming');
    sendContactOpenSteps(t.sendContext(), PEER, (m) => t.link.send(JSON.stringify({ ...m, v: 3 })), t.link);
    answerAcceptedContacts(t.sendContext());
    expect(t.sent).toEqual([{ ...accepted, v: 3 }]);
  });

  it('drops requests of a blocked peer from the node', async () => {
    const s = side();
    await s.session.blocklist.blockPeer(PEER);
    await handleNodeContactRequest(s.sendContext(), PEER, 'Peer');
    expect(s.state()).toBe('none');
    expect(s.notified()).toEqual([]);
  });

  it('remembers a decline: later requests from that peer are dropped silently until the user asks it', async () => {
    const s = side({ linked: false });
    await given(s, 'pending incoming');
    await respondToContactRequest(s.sendContext(), PEER, false);
    expect(s.state()).toBe('none');
    expect(JSON.parse(s.session.storage.read(declinedRequestsKey))).toEqual([PEER]);
    await handleNodeContactRequest(s.sendContext(), PEER, 'Peer');
    s.link.isOpen = true;
    await s.fromPeer({ type: 'contact-request', displayName: 'Peer' });
    expect(s.state()).toBe('none');
    expect(s.notified()).toEqual([]);

    sendContactRequest(s.sendContext(), PEER);
    expect(s.session.storage.read(declinedRequestsKey)).toBe('[]');
    expect(s.node).toEqual([
      ['contact-request', PEER, 'Me'],
      ['connect-to-peer', PEER],
    ]);
    expect(s.state()).toBe('pending outgoing');
  });

  it('keeps at most 100 requests waiting: the oldest unanswered one gives way, an answered contact stays', async () => {
    const s = side({ linked: false });
    await given(s, 'accepted outgoing');
    const peers = Array.from({ length: 102 }, (_, i) => i.toString(16).padStart(64, '0'));
    for (const peer of peers) await handleNodeContactRequest(s.sendContext(), peer, 'someone');
    const waiting = s.session.contacts.getContacts().filter((c) => c.status === 'pending').map((c) => c.peerId);
    expect(waiting).toEqual(peers.slice(2));
    expect(s.core.callsOf('db_remove_contact').map((a) => a.peerId)).toEqual(peers.slice(0, 2));
    expect(s.state()).toBe('accepted outgoing');
  });

  it('takes 5 contact messages a second from one key and drops the sixth as rate-limited', async () => {
    const s = side();
    for (let i = 0; i < 6; i += 1) await s.fromPeer({ type: 'contact-remove' });
    expect(s.core.callsOf('db_remove_contact')).toHaveLength(5);
    expect(s.session.metrics.get('webrtc.rate_limited')).toBe(1);
    expect(s.session.metrics.get('webrtc.rejected')).toBe(0);
  });

  it('cancelling withdraws the request: retry gone, contact removed, "contact-remove" on the link', async () => {
    const s = side();
    sendContactRequest(s.sendContext(), PEER);
    cancelContactRequest(s.sendContext(), PEER);
    await settle();
    expect(s.state()).toBe('none');
    expect(s.session.contactRequests.retries.hasContactRequestRetry(PEER)).toBe(false);
    expect(s.sent).toEqual([{ type: 'contact-remove', v: 3 }]);
  });
});

describe('ContactRequestRetryQueue', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('fires at the first tick, then 10, 20, 40 and 60 s apart and every 60 s on; stops when emptied', async () => {
    const log = recordingLog();
    const { lines } = log;
    const clock = { now: () => Date.now(), setInterval, clearInterval };
    const queue = createContactRequestRetryQueue({ clock, log });
    const fired = [];
    const t0 = Date.now();
    queue.setContactRequestRetryCallback((peer, name) => fired.push([(Date.now() - t0) / 1000, peer, name]));
    queue.addContactRequestRetry(PEER, 'Me');
    await vi.advanceTimersByTimeAsync(260000);
    expect(fired.map(([t]) => t)).toEqual([5, 15, 35, 75, 135, 195, 255]);
    expect(fired[0].slice(1)).toEqual([PEER, 'Me']);

    queue.removeContactRequestRetry(PEER);
    expect(vi.getTimerCount()).toBe(0);
    expect(lines.map((l) => l[2])).toEqual([
      `added contact request to retry queue: ${PEER.slice(0, 8)}...`,
      'starting contact request retry loop',
      `removed contact request from retry queue: ${PEER.slice(0, 8)}...`,
      'stopped contact request retry loop',
    ]);
  });

  it('an entry added while the loop runs fires at the next tick; a failing callback does not stop the loop', async () => {
    const log = recordingLog();
    const { lines } = log;
    const clock = { now: () => Date.now(), setInterval, clearInterval };
    const queue = createContactRequestRetryQueue({ clock, log });
    const fired = [];
    const t0 = Date.now();
    queue.setContactRequestRetryCallback((peer) => {
      fired.push([(Date.now() - t0) / 1000, peer]);
      if (peer === 'first') throw new Error('boom');
    });
    queue.addContactRequestRetry('first', 'Me');
    await vi.advanceTimersByTimeAsync(7000);
    queue.addContactRequestRetry('second', 'Me');
    await vi.advanceTimersByTimeAsync(10000);
    expect(fired).toEqual([[5, 'first'], [10, 'second'], [15, 'first']]);
    expect(lines.filter((l) => l[2] === 'Contact request retry callback failed:')).toHaveLength(2);
    queue.clearContactRequestRetries();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('simultaneous requests between two devices', () => {
  let net;
  afterEach(async () => {
    await net.close();
    vi.useRealTimers();
  });

  it('both end accepted, each with one notification and no retry left; a node frame alone accepts nothing', async () => {
    vi.useFakeTimers();
    net = createDeviceNet();
    const A = 'a'.repeat(64);
    const B = 'b'.repeat(64);
    const a = await net.device({ name: 'a', core: createFakeCore({ peerId: A, displayName: 'Alice' }) }).start();
    const b = await net.device({ name: 'b', core: createFakeCore({ peerId: B, displayName: 'Bob' }) }).start();
    await vi.advanceTimersByTimeAsync(10);

    a.context().sendContactRequest(B);
    b.context().sendContactRequest(A);
    await vi.advanceTimersByTimeAsync(10);
    // Each got the other's node frame: still pending, now dialling.
    await vi.advanceTimersByTimeAsync(3000);

    for (const [d, other] of [[a, B], [b, A]]) {
      expect(d.session.contacts.getContactState(other)).toEqual({ status: 'accepted', direction: 'outgoing' });
      expect(d.session.contactRequests.retries.hasContactRequestRetry(other)).toBe(false);
      expect(d.core.callsOf('plugin:notification|notify').map((n) => n.options.title)).toEqual(['Contact Request Accepted']);
    }
    expect(a.context().connectedPeerIds.has(B)).toBe(true);

    // Every later open of the link adds nothing.
    net.hub.drop('a', B);
    await vi.advanceTimersByTimeAsync(65000);
    expect(a.context().connectedPeerIds.has(B)).toBe(true);
    for (const d of [a, b]) expect(d.core.callsOf('plugin:notification|notify')).toHaveLength(1);
  });
});
