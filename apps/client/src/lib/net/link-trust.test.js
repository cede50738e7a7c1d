// A link proves who is on it. The node names the peer of every link, so a
// hostile node can give Alice a link under Bob's id to someone else: here
// Carol's real core, claiming Bob's id and X25519 key but signing as Carol.
// Each side is a whole session on its own tarnwick-cmd, linked in memory.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { createDeviceNet, realCore } from '../../testing/devices.js';
import { wire } from './wire.js';
import { sendChat } from '../messaging/send.js';

let alice;
let bob;
let carol;
let A;
let B;
let BX;

beforeAll(async () => {
  [alice, bob, carol] = await Promise.all([
    realCore({ username: 'trust-alice', displayName: 'Alice' }),
    realCore({ username: 'trust-bob', displayName: 'Bob' }),
    realCore({ username: 'trust-carol', displayName: 'Carol' }),
  ]);
  [A, B] = [alice.peerId, bob.peerId];
  BX = await bob.invoke('get_x25519_public_key', {});
  await bob.invoke('db_add_contact', { peerId: A, displayName: 'Alice', status: 'accepted', direction: 'incoming' });
  await carol.invoke('db_add_contact', { peerId: A, displayName: 'Alice', status: 'accepted', direction: 'outgoing' });
}, 120000);

afterAll(async () => {
  await Promise.all([alice, bob, carol].map((core) => core?.stop()));
});

let net;
afterEach(async () => {
  await net?.close();
  net = null;
});

const until = (check, timeout = 20000) => vi.waitFor(() => expect(check()).toBeTruthy(), { timeout, interval: 10 });
const settle = () => new Promise((resolve) => setTimeout(resolve, 200));
const kept = (core) => ({ invoke: core.invoke, peerId: core.peerId });

// Carol's core as Bob's: Bob's id and key, Carol's signatures.
const posingAsBob = {
  peerId: B,
  invoke: async (name, args) => {
    if (name === 'get_identity_info') return { ...(await carol.invoke(name, args)), public_key: B, display_name: 'Bob' };
    if (name === 'get_x25519_public_key') return BX;
    return carol.invoke(name, args);
  },
};

// Alice with Bob as a contact (`status`, `direction`) whose key she pinned
// earlier, and a message of Bob's in their conversation.
async function aliceKnowingBob({ status = 'accepted', direction = 'outgoing' } = {}) {
  await alice.invoke('db_clear_messages', {});
  await alice.invoke('db_remove_contact', { peerId: B });
  await alice.invoke('db_add_contact', { peerId: B, displayName: 'Bob', status, direction });
  await alice.invoke('db_save_known_key', { peerId: B, x25519Public: BX });
  const fromBob = {
    id: '01J0000000000000000000BOB1',
    senderPeerId: B,
    senderName: 'Bob',
    recipientPeerId: A,
    body: await bob.invoke('encrypt_for_peer', { remoteX25519PublicHex: await alice.invoke('get_x25519_public_key', {}), remotePeerId: A, plaintext: 'from Bob' }),
    timestamp: Date.now(),
    encrypted: true,
    messageType: 'text',
  };
  await alice.invoke('db_add_message', { message: fromBob });
  net = createDeviceNet();
  const a = net.device({ name: 'a', core: kept(alice) });
  await a.start();
  return { a, fromBob };
}

// Every text `owner` put on its links to `remote`, parsed.
const sentBy = (owner, remote) =>
  net.hub
    .connections()
    .filter((c) => c.owner === owner && c.remotePeerId === remote)
    .flatMap((c) => c.sent)
    .map((text) => JSON.parse(text));

describe('a link whose key exchange does not verify', { timeout: 60000 }, () => {
  it('changes nothing Alice holds, is handed nothing held for Bob, and Bob gets it all once he links', async () => {
    const { a, fromBob } = await aliceKnowingBob();
    // Held for Bob while he is away: a message and a deletion for everyone.
    await sendChat(a.run().sendContext(), B, 'for Bob only');
    const [queued] = a.session.messageStore.getConversation(A, B).slice(-1);
    const gone = { ...a.session.createMessage(A, 'Alice', B, 'to be deleted'), senderDeviceId: undefined };
    a.session.messageStore.addMessage(gone);
    a.context().deleteMessageForEveryone(B, gone.id);
    const status = (id) => a.session.messageStore.getMessageStatus(a.session.messageStore.getMessage(id), A);
    expect(status(queued.id)).toBe('queued');

    const m = net.device({ name: 'm', core: posingAsBob });
    await m.start();
    await until(() => a.context().connectedPeerIds.has(B));
    await until(() => a.lines(/REJECTED X25519 key from/).length === 1);
    const rejected = a.session.metrics.get('webrtc.rejected');
    // Bob answered the node's registration challenge: a signature of his
    // over 32 bytes the node chose, here a key of Carol's.
    const challengeAnswer = await bob.invoke('sign_key_exchange', { x25519PublicHex: carol.peerId });
    const attack = [
      { type: 'message-delivered', messageIds: [queued.id] },
      { type: 'message-read', messageIds: [queued.id] },
      { type: 'message-reaction', messageId: fromBob.id, emoji: '😈', action: 'add' },
      { type: 'message-edit', messageId: fromBob.id, newBody: 'ab'.repeat(40), encrypted: true },
      { type: 'message-deleted', messageIds: [fromBob.id] },
      { type: 'chat', message: { ...fromBob, id: '01J0000000000000000000BOB2' } },
      { type: 'contact-response', accepted: false, displayName: 'Bob' },
      { type: 'contact-remove' },
      { type: 'contact-delete' },
      { type: 'file-offer', fileId: 'forged-file', fileName: 'invoice.pdf', fileSize: 1000 },
      { type: 'share-browse-req', shareId: 'share-1', relPath: '' },
      { type: 'call-offer', mediaType: 'audio' },
      { type: 'voice-sdp', sdp: 'v=0', sdpType: 'answer' },
      { type: 'key-rotated', oldPublicKey: B, newPublicKey: carol.peerId, signature: challengeAnswer },
    ];
    for (const message of attack) m.link(A).send(wire(message));
    const dropped = (type) => a.lines(new RegExp(`dropped ${type} from .* — the link carried no verified key exchange`)).length;
    await until(() => attack.every((message) => dropped(message.type) === 1));
    await settle();

    expect(a.session.metrics.get('webrtc.rejected')).toBeGreaterThanOrEqual(rejected + attack.length);
    expect(a.session.contacts.getContact(B)).toMatchObject({ status: 'accepted' });
    expect(a.session.messageStore.getMessage(fromBob.id)).toMatchObject({ body: fromBob.body, edited: false });
    expect(a.session.messageStore.getMessage('01J0000000000000000000BOB2')).toBe(null);
    expect(a.session.reactionStore.getReactions(fromBob.id)).toBe(null);
    expect(a.context().keyRotations).toEqual([]);
    expect(status(queued.id)).toBe('queued');
    expect(sentBy('a', B).map((x) => x.type).filter((t) => ['chat', 'message-deleted', 'contact-delete', 'share-browse-resp'].includes(t))).toEqual([]);

    // The real Bob links: what was held goes to him, and his receipt counts.
    m.close();
    await until(() => !a.context().connectedPeerIds.has(B));
    const b = net.device({ name: 'b', core: kept(bob) });
    await b.start();
    await until(() => status(queued.id) === 'delivered');
    expect(sentBy('a', B).filter((x) => x.type === 'message-deleted')).toEqual([{ type: 'message-deleted', messageIds: [gone.id], v: 3 }]);
  });

  it('a contact request on it accepts no pending request of Alice and renames no contact', async () => {
    const { a } = await aliceKnowingBob({ status: 'pending', direction: 'outgoing' });
    const m = net.device({ name: 'm', core: posingAsBob });
    await m.start();
    await until(() => a.lines(/REJECTED X25519 key from/).length === 1);
    m.link(A).send(wire({ type: 'contact-request', displayName: 'Mallory' }));
    await until(() => a.lines(/ignored contact-request from .* the link carried no verified key exchange/).length === 1);
    expect(a.session.contacts.getContact(B)).toMatchObject({ status: 'pending', direction: 'outgoing' });
    expect(a.session.peerNames.lookupPeerName(B)).not.toBe('Mallory');
  });
});
