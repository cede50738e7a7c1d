// Reactions to messages: message id -> emoji -> the peers that reacted, in
// the order they did. Written through to the database; a reaction to a
// message not held in memory is kept too.
import { createStore } from '../platform/store.js';

export function createReactionStore({ commands, log }) {
  const reactions = new Map(); // message id -> emoji -> Set of peer ids
  const reactionNotifier = createStore();
  // Counts this side's own writes, so that a reload can tell whether one was
  // issued after its read.
  let localWrites = 0;

  function putReaction(messageId, emoji, peerId) {
    let byEmoji = reactions.get(messageId);
    if (!byEmoji) reactions.set(messageId, (byEmoji = new Map()));
    let peers = byEmoji.get(emoji);
    if (!peers) byEmoji.set(emoji, (peers = new Set()));
    peers.add(peerId);
  }

  function hasReaction(messageId, emoji, peerId) {
    return reactions.get(messageId)?.get(emoji)?.has(peerId) ?? false;
  }

  function addReaction(messageId, emoji, peerId) {
    if (hasReaction(messageId, emoji, peerId)) return false;
    putReaction(messageId, emoji, peerId);
    localWrites += 1;
    reactionNotifier.notify();
    commands.dbAddReaction({ messageId, emoji, peerId }).catch((err) => log.db.warn('failed to persist reaction:', err));
    return true;
  }

  function dropReaction(messageId, emoji, peerId) {
    const byEmoji = reactions.get(messageId);
    const peers = byEmoji.get(emoji);
    peers.delete(peerId);
    if (peers.size === 0) byEmoji.delete(emoji);
    if (byEmoji.size === 0) reactions.delete(messageId);
  }

  function removeReaction(messageId, emoji, peerId) {
    if (!hasReaction(messageId, emoji, peerId)) return false;
    dropReaction(messageId, emoji, peerId);
    localWrites += 1;
    reactionNotifier.notify();
    commands
      .dbRemoveReaction({ messageId, emoji, peerId })
      .catch((err) => log.db.warn('failed to persist reaction removal:', err));
    return true;
  }

  // emoji -> list of peer ids, in the order they reacted; null without any.
  // Given the message, only the reactions of its conversation's two peers:
  // a reaction stored under the id by anyone else (one that came while no
  // message of that id was here, then met the message of another
  // conversation through the own devices) names another message.
  function getReactions(messageId, message = null) {
    const byEmoji = reactions.get(messageId);
    if (!byEmoji) return null;
    const out = {};
    for (const [emoji, peers] of byEmoji) {
      const shown = Array.from(peers).filter((p) => !message || p === message.senderPeerId || p === message.recipientPeerId);
      if (shown.length > 0) out[emoji] = shown;
    }
    return Object.keys(out).length > 0 ? out : null;
  }

  // Memory only: the rows stay in the database.
  function forgetReactions(ids) {
    let any = false;
    for (const id of ids) any = reactions.delete(id) || any;
    if (any) reactionNotifier.notify();
  }

  async function loadReactions() {
    let rows;
    try {
      rows = await commands.dbGetAllReactions();
    } catch {
      log.db.warn('failed to load reactions');
      return;
    }
    for (const row of rows) putReaction(row.messageId, row.emoji, row.peerId);
    if (rows.length > 0) reactionNotifier.notify();
    log.db.info(`loaded ${rows.length} reactions`);
  }

  // After rows changed underneath memory (another own device's changes were
  // applied): memory takes the table as it is now. Resolves to what changed,
  // { added, removed }, each a list of { messageId, emoji, peerId }; both
  // empty when the read fails.
  async function reloadReactions() {
    // The native calls run in the order they are made: a write made before
    // the read is in it; one made while it was out is read again.
    let rows = null;
    for (let attempt = 0; attempt < 3 && rows === null; attempt += 1) {
      const writes = localWrites;
      try {
        rows = (await commands.dbGetAllReactions()) ?? [];
      } catch (err) {
        log.db.warn('failed to reload reactions:', err);
        return { added: [], removed: [] };
      }
      if (localWrites !== writes) rows = null;
    }
    if (rows === null) return { added: [], removed: [] };
    const keyOf = (r) => JSON.stringify([r.messageId, r.emoji, r.peerId]);
    const now = new Map(rows.map((r) => [keyOf(r), r]));
    const added = [];
    const removed = [];
    for (const [messageId, byEmoji] of reactions) {
      for (const [emoji, peers] of byEmoji) {
        for (const peerId of peers) if (!now.delete(keyOf({ messageId, emoji, peerId }))) removed.push({ messageId, emoji, peerId });
      }
    }
    for (const row of now.values()) added.push({ messageId: row.messageId, emoji: row.emoji, peerId: row.peerId });
    for (const r of removed) dropReaction(r.messageId, r.emoji, r.peerId);
    for (const r of added) putReaction(r.messageId, r.emoji, r.peerId);
    if (added.length > 0 || removed.length > 0) reactionNotifier.notify();
    return { added, removed };
  }

  // Memory only, for a clear of every message.
  function clearReactions() {
    if (reactions.size === 0) return;
    reactions.clear();
    reactionNotifier.notify();
  }

  const reactionStore = {
    addReaction,
    removeReaction,
    hasReaction,
    getReactions,
    loadReactions,
    reloadReactions,
    subscribe: reactionNotifier.subscribe,
    getVersion: reactionNotifier.getVersion,
  };

  return { reactionStore, forgetReactions, clearReactions };
}
