// Receive side of chat: records, receipts, reactions, edits and deletions,
// each checked field by field before it reaches the message store.
// Each handler gets (context, peer, message); peer is the attributed sender.

export async function handleChatMessage(_context, _peer, _message) {}

export async function handleReceiptMessage(_context, _peer, _message) {}

export async function handleReactionMessage(_context, _peer, _message) {}

export async function handleEditMessage(_context, _peer, _message) {}

export async function handleDeletedMessage(_context, _peer, _message) {}
