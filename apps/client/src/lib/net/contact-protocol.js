// Contact requests, answers, withdrawals and deletions between two peers.
// Each handler gets (context, key, message) with the connection key.

export async function handleContactRequestMessage(_context, _key, _message) {}

export async function handleContactResponseMessage(_context, _key, _message) {}

export async function handleContactRemoveMessage(_context, _key, _message) {}

export async function handleContactDeleteMessage(_context, _key, _message) {}
