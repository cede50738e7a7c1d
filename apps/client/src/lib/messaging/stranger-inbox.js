// The inbox of chats from peers that are not contacts: anyone may write, so
// what they leave is bounded. Per stranger at most `maxStrangerMessages`
// messages and `maxStrangerBytes` of bodies (UTF-8), and `maxStrangerInbox`
// messages from all strangers together; the oldest of a stranger go first,
// for the total those of the stranger holding the most. A stranger that
// becomes a contact leaves the inbox with everything it wrote.
import { utf8ByteLength } from '../net/limits.js';

export const maxStrangerMessages = 200;
export const maxStrangerBytes = 4 * 1024 * 1024;
export const maxStrangerInbox = 2000;

/**
 * commands: { dbGetPeerIdsWithMessages }; messageStore: the session's;
 * isStranger(peerId): true for a peer that is no contact of the user.
 */
export function createStrangerInbox({ commands, messageStore, log, isStranger }) {
  // Peers that may have written here: those of the stored conversations,
  // read once, and every stranger seen since.
  let writers = null;

  async function knownWriters() {
    if (!writers) {
      let stored = [];
      try {
        stored = await commands.dbGetPeerIdsWithMessages();
      } catch (err) {
        log.db.warn('failed to list the peers with messages:', err);
      }
      writers ??= new Set(stored);
    }
    return writers;
  }

  // The records the stranger left, oldest first, with the bytes of their
  // bodies: those in its name, and any in the user's it gave as its copy.
  function inboxOf(own, peer) {
    const records = messageStore.getConversation(own, peer).filter((r) => r.senderPeerId === peer || r.restoredFrom === peer);
    return { peer, records, bytes: records.reduce((n, r) => n + utf8ByteLength(r.body), 0) };
  }

  function dropOldest(inbox) {
    const [oldest] = inbox.records.splice(0, 1);
    inbox.bytes -= utf8ByteLength(oldest.body);
    messageStore.deleteMessage(oldest.id);
  }

  // After a new record of stranger `peer` was stored for the user `own`.
  // The inboxes are counted whole: memory may hold a conversation in part.
  async function admit(own, peer) {
    const peers = await knownWriters();
    peers.add(peer);
    for (const p of peers) if (p === peer || (p !== own && isStranger(p))) await messageStore.loadWholeConversation(own, p);
    const mine = inboxOf(own, peer);
    let dropped = 0;
    while (mine.records.length > maxStrangerMessages || mine.bytes > maxStrangerBytes) {
      dropOldest(mine);
      dropped += 1;
    }
    const inboxes = Array.from(peers, (p) => (p === peer ? mine : p !== own && isStranger(p) ? inboxOf(own, p) : null)).filter(
      (inbox) => inbox && inbox.records.length > 0,
    );
    let total = inboxes.reduce((n, inbox) => n + inbox.records.length, 0);
    while (total > maxStrangerInbox) {
      const fullest = inboxes.reduce((a, b) => (b.records.length > a.records.length ? b : a));
      dropOldest(fullest);
      total -= 1;
      dropped += 1;
    }
    if (dropped > 0) log.webrtc.info(`stranger inbox full: dropped the ${dropped} oldest message(s) after one from ${peer.slice(0, 8)}...`);
  }

  return { admit };
}
