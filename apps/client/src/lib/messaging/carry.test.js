// One person on two devices at once, on real cores: A1 and A2 are one
// identity in two profiles, B is A's contact, and all three run. B keeps its
// link to the device of A that linked first; what the user does on the other
// device reaches B through it, and what B answers shows on both.
import { afterEach, describe, expect, it } from 'vitest';
import { sendChat } from './send.js';
import { closeSync, selfKeyOf, settle, storeMessages, syncCores, syncNet, until } from '../../testing/sync-devices.js';

let cores;
let trio;
afterEach(() => closeSync(trio, cores).finally(() => ([trio, cores] = [null, null])));

const A1 = selfKeyOf('a1');
const A2 = selfKeyOf('a2');

const keyOf = (device) => (peerId) => device.session.keys.getPeerX25519Key(peerId);
const store = (device) => device.session.messageStore;
const statusOn = (device, id) => store(device).getMessageStatus(store(device).getMessage(id), device.peerId);
const shown = async (device, peer) => (await store(device).decryptConversation(device.peerId, peer, keyOf(device))).map((r) => r.body);
const lastOf = (device, from, to) => store(device).getConversation(from, to).filter((r) => r.senderPeerId === from).at(-1);

// A1 linked to B first, then A2 comes: { a1, a2, b }, with B's link on A1.
async function linkedOnA1({ before = async () => {} } = {}) {
  cores = await syncCores();
  await before(cores);
  trio = syncNet(cores);
  const { a1, a2, b } = trio.devices;
  await Promise.all([a1.start(), b.start()]);
  await trio.linked(a1, cores.b.peerId);
  await trio.linked(b, cores.a1.peerId);
  await a2.start();
  await trio.linked(a1, A2);
  await trio.linked(a2, A1);
  return { a1, a2, b };
}

describe('a contact on one of two own devices', { timeout: 120000 }, () => {
  it('the other device opens the history with the key of the peer id, knows where the link is, and does not dial it', async () => {
    let history;
    const { a1, a2, b } = await linkedOnA1({
      before: async ({ a1: c1, b: cb }) => {
        const [aX, bX] = await Promise.all([c1, cb].map((core) => core.invoke('get_x25519_public_key', {})));
        const sealed = (core, x, peer, plaintext) => core.invoke('encrypt_for_peer', { remoteX25519PublicHex: x, remotePeerId: peer, plaintext });
        const [fromA, fromB] = [await sealed(c1, bX, cb.peerId, 'from A, sealed'), await sealed(cb, aX, c1.peerId, 'from B, sealed')];
        // On A1 only, as A1 and B wrote them before A2 existed.
        history = [
          ...(await storeMessages(c1, 1, { from: c1.peerId, to: cb.peerId, encrypted: true, body: () => fromA, status: 2 })),
          ...(await storeMessages(c1, 1, { from: cb.peerId, to: c1.peerId, encrypted: true, body: () => fromB, status: 0, at: Date.now() })),
        ];
        await c1.invoke('db_add_reaction', { messageId: history[0].id, emoji: '🎉', peerId: cb.peerId });
      },
    });
    const [A, B] = [a1.peerId, b.peerId];
    // Nothing pinned for B on A2: the key comes from B's peer id.
    expect(await cores.a2.invoke('db_get_known_key', { peerId: B })).toBeNull();
    await until(async () => JSON.stringify(await shown(a2, B)) === JSON.stringify(['from A, sealed', 'from B, sealed']), "A2's history opened");
    await until(() => a2.session.reactionStore.getReactions(history[0].id)?.['🎉']?.includes(B), "B's reaction on A2");

    await until(() => a2.context().linkedElsewhere.has(B), 'A2 told where the link is');
    expect(a2.context().getPeerPresence(B)).toBe('online');
    expect(a2.context().connectedPeerIds.has(B)).toBe(false);
    // A2 may have dialled before it heard of A1's link; that attempt is
    // given up, and none follows while A1 holds the link.
    await until(() => a2.run().connMgr.get(B) === undefined, "A2's own attempt given up");
    const attempts = () => trio.net.hub.connections().filter((c) => c.owner === 'a2' && c.remotePeerId === B).length;
    const before = attempts();
    await settle(7000);
    expect(attempts()).toBe(before);
    expect(a2.run().connMgr.get(B)).toBeUndefined();
    expect(a1.context().linkedElsewhere.has(B)).toBe(false);
    expect(a2.context().linkedElsewhere.has(A)).toBe(false);
  });

  it('what A2 writes reaches B once through A1, B answers to both, and the marks come back to A2', async () => {
    const { a1, a2, b } = await linkedOnA1();
    const [A, B] = [a1.peerId, b.peerId];
    await until(() => a2.context().linkedElsewhere.has(B), 'A2 told where the link is');

    a2.context().sendChatMessage(B, 'written on A2');
    await until(() => lastOf(a2, A, B), 'the text stored on A2');
    const mine = lastOf(a2, A, B);
    expect(mine.encrypted).toBe(true);
    await until(async () => (await shown(b, A)).includes('written on A2'), 'the text at B');
    await until(() => statusOn(a1, mine.id) === 'delivered' && statusOn(a2, mine.id) === 'delivered', '"delivered" on A1 and A2');
    const chats = trio.sent('a1', B).filter((m) => m.type === 'chat' && m.message.id === mine.id);
    expect(chats).toHaveLength(1);
    expect(chats[0].message.body).toBe(mine.body);
    expect(chats[0].message.senderDeviceId).toBeUndefined();
    expect(store(b).getConversation(B, A).filter((r) => r.id === mine.id)).toHaveLength(1);

    await sendChat(b.run().sendContext(), A, 'answer from B');
    const answer = lastOf(b, B, A);
    await until(async () => (await shown(a1, B)).includes('answer from B') && (await shown(a2, B)).includes('answer from B'), 'the answer on A1 and A2');

    // Read on A2: B shows it read.
    a2.context().sendReadReceipts(B);
    await until(() => statusOn(b, answer.id) === 'read', '"read" at B');

    // An edit and a deletion for everyone made on A2.
    await a2.context().sendEditMessage(B, mine.id, 'written on A2, edited');
    await until(async () => (await shown(b, A)).includes('written on A2, edited'), 'the edit at B');
    expect(store(b).getMessage(mine.id).edited).toBe(true);
    a2.context().sendChatMessage(B, 'take this back');
    await until(() => lastOf(a2, A, B)?.id !== mine.id, 'the second text stored on A2');
    const withdrawn = lastOf(a2, A, B);
    await until(() => store(b).getMessage(withdrawn.id), 'the second text at B');
    a2.context().deleteMessageForEveryone(B, withdrawn.id);
    await until(() => store(b).getMessage(withdrawn.id) === null, 'the deletion at B');

    // A reaction on A2 to B's answer, and one taken back.
    a2.context().sendReaction(B, answer.id, '👍');
    await until(() => b.session.reactionStore.hasReaction(answer.id, '👍', A), "A2's reaction at B");
    a2.context().sendReaction(B, answer.id, '👍');
    await until(() => !b.session.reactionStore.hasReaction(answer.id, '👍', A), "A2's reaction taken back at B");
  });

  it('a deletion only for A2 is no deletion for B', async () => {
    const { a1, a2, b } = await linkedOnA1();
    const [A, B] = [a1.peerId, b.peerId];
    a1.context().sendChatMessage(B, 'keep this at B');
    await until(() => lastOf(a1, A, B), 'the text stored on A1');
    const kept = lastOf(a1, A, B);
    await until(() => store(a2).getMessage(kept.id) && store(b).getMessage(kept.id), 'the text on A2 and at B');
    a2.context().deleteMessageForMe(kept.id);
    await until(() => store(a1).getMessage(kept.id) === null, 'the deletion synced to A1');
    await settle(1000);
    expect(store(b).getMessage(kept.id)).not.toBeNull();
    expect(trio.sent('a1', B).filter((m) => m.type === 'message-deleted')).toEqual([]);
  });

  it('a contact deleted for both on A2 is deleted at B through A1, and B forgets what A shared with it', async () => {
    const { a1, a2, b } = await linkedOnA1();
    const [A, B] = [a1.peerId, b.peerId];
    await until(() => a2.context().linkedElsewhere.has(B), 'A2 told where the link is');
    b.session.peerShares.setPeerShares(A, [{ id: 'plans', label: 'plans' }]);
    a2.context().deleteContact(B);
    await until(() => b.session.contacts.getContact(A) === null, 'A gone from B\'s contacts');
    // A1 let B go as it carried the deletion, before change sync told it:
    // B's next request meets no contact there.
    expect(a1.session.contacts.getContact(B)).toBeNull();
    expect(trio.sent('a1', B).filter((m) => m.type === 'contact-delete')).toHaveLength(1);
    expect(b.session.peerShares.peerHasShares(A)).toBe(false);
  });

  it('a contact-relay from a contact, or of another kind, is refused', async () => {
    const { a1, b } = await linkedOnA1();
    const B = b.peerId;
    const context = a1.run().peerMessageContext();
    const { handleContactRelayMessage } = await import('./carry.js');
    const rejected = () => a1.session.metrics.get('webrtc.rejected');
    const before = rejected();
    handleContactRelayMessage(context, B, { type: 'contact-relay', peerId: B, message: { type: 'message-read', messageIds: [] } });
    handleContactRelayMessage(context, A2, { type: 'contact-relay', peerId: B, message: { type: 'chat', messageIds: [] } });
    handleContactRelayMessage(context, A2, { type: 'contact-relay', peerId: 'not a peer', message: { type: 'message-read', messageIds: [] } });
    expect(rejected() - before).toBe(3);
  });
});
