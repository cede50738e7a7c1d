// Message sync: a peer asks for the messages of its own conversation that it
// lacks, and gets them.

export async function handleSyncRequestMessage(_context, _key, _message) {}

export async function handleSyncResponseMessage(_context, _peer, _message) {}
