// File offers and chunked transfers over the data channel.
// Each handler gets (context, peer, message); peer is the attributed sender.

export async function handleFileOfferMessage(_context, _peer, _message) {}

export async function handleFileAcceptMessage(_context, _peer, _message) {}

export async function handleFileChunkMessage(_context, _peer, _message) {}

export async function handleResumeTransferMessage(_context, _peer, _message) {}

export async function handleResumeAcceptMessage(_context, _peer, _message) {}

export async function handleResumeRejectMessage(_context, _peer, _message) {}
