// Reactions to messages: message id -> emoji -> the peers that reacted, in
// the order they did. Written through to the database; a reaction to a
// message not held in memory is kept too.
import { createStore } from '../platform/store.js';

export function createReactionStore({ commands, log }) {
  const reactions = new Map(); // message id -> emoji -> Set of peer ids
  const reactionNotifier = createStore();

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
    reactionNotifier.notify();
    commands.dbAddReaction({ messageId, emoji, peerId }).catch((err) => log.db.warn('failed to persist reaction:', err));
    return true;
  }

  function removeReaction(messageId, emoji, peerId) {
    if (!hasReaction(messageId, emoji, peerId)) return false;
    const byEmoji = reactions.get(messageId);
    const peers = byEmoji.get(emoji);
    peers.delete(peerId);
    if (peers.size === 0) byEmoji.delete(emoji);
    if (byEmoji.size === 0) reactions.delete(messageId);
    reactionNotifier.notify();
    commands
      .dbRemoveReaction({ messageId, emoji, peerId })
      .catch((err) => log.db.warn('failed to persist reaction removal:', err));
    return true;
  }

  // emoji -> list of peer ids, in the order they reacted; null without any.
  function getReactions(messageId) {
    const byEmoji = reactions.get(messageId);
    if (!byEmoji) return null;
    const out = {};
    for (const [emoji, peers] of byEmoji) out[emoji] = Array.from(peers);
    return out;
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
    subscribe: reactionNotifier.subscribe,
    getVersion: reactionNotifier.getVersion,
  };

  return { reactionStore, forgetReactions, clearReactions };
}
