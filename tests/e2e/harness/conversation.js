// A conversation written into a profile with tarnwick-cmd before a window
// opens it: the peer an accepted contact, the messages in the database.
import { monotonicFactory } from 'ulid';
import { runCommands } from './profile.js';

function answered(answers, what) {
  const failed = answers.find((a) => !('ok' in a));
  if (failed) throw new Error(`${what} failed: ${failed.err}`);
  return answers.map((a) => a.ok);
}

/**
 * Writes `count` text messages between `profile` and `peer` ({peerId,
 * displayName}, or a profile of prepareProfile), oldest first, a minute
 * apart, the newest a minute ago; every other one is the peer's. `body`(i)
 * gives the text of message i (from 0). With `sealed` (the peer then a
 * profile with its own dataDir and password) every body is stored sealed as
 * it comes off the wire, each by its sender's tarnwick-cmd, and the peer's
 * key is pinned, so a window decrypts them.
 * Returns the message ids, oldest first.
 */
export function seedConversation(profile, peer, count, { body = (i) => `message ${i + 1}`, sealed = false } = {}) {
  const newId = monotonicFactory();
  const start = Date.now() - count * 60000;
  const messages = Array.from({ length: count }, (_, i) => {
    const fromPeer = i % 2 === 1;
    const timestamp = start + i * 60000;
    return {
      id: newId(timestamp),
      senderPeerId: fromPeer ? peer.peerId : profile.peerId,
      senderName: fromPeer ? peer.displayName : profile.displayName,
      recipientPeerId: fromPeer ? profile.peerId : peer.peerId,
      body: body(i),
      timestamp,
      encrypted: sealed,
      messageType: 'text',
    };
  });

  const setup = [
    ['unlock_identity', { password: profile.password }],
    ['db_add_contact', { peerId: peer.peerId, displayName: peer.displayName, status: 'accepted', direction: 'outgoing' }],
  ];
  if (sealed) {
    // A peer's X25519 key is the Montgomery form of its id.
    const [, ownX25519, peerX25519] = answered(
      runCommands(profile.dataDir, [
        ['unlock_identity', { password: profile.password }],
        ['x25519_public_key_of_peer', { peerId: profile.peerId }],
        ['x25519_public_key_of_peer', { peerId: peer.peerId }],
      ]),
      'reading the keys',
    );
    const sealBy = (sender, remoteX25519, remotePeerId, mine) => {
      const list = messages.filter(mine);
      const sealedBodies = answered(
        runCommands(sender.dataDir, [
          ['unlock_identity', { password: sender.password }],
          ...list.map((m) => ['encrypt_for_peer', { remoteX25519PublicHex: remoteX25519, remotePeerId, plaintext: m.body }]),
        ]),
        'sealing',
      ).slice(1);
      list.forEach((m, i) => {
        m.body = sealedBodies[i];
      });
    };
    sealBy(profile, peerX25519, peer.peerId, (m) => m.senderPeerId === profile.peerId);
    sealBy(peer, ownX25519, profile.peerId, (m) => m.senderPeerId === peer.peerId);
    setup.push(['db_save_known_key', { peerId: peer.peerId, x25519Public: peerX25519 }]);
  }
  answered(runCommands(profile.dataDir, [...setup, ...messages.map((message) => ['db_add_message', { message }])]), 'seeding the conversation');
  return messages.map((m) => m.id);
}
