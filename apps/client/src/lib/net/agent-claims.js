// Claiming ownership of an agent peer.
// Each handler gets (context, key, message) with the connection key.

export async function handleClaimChallengeMessage(_context, _key, _message) {}

export async function handleClaimResultMessage(_context, _key, _message) {}
