// Claiming ownership of an agent peer.
// Each handler gets (context, key, message) with the connection key.

export async function handleClaimChallengeMessage(_context, _key, _message) {}

export async function handleClaimResultMessage(_context, _key, _message) {}

// Claims are not made yet: no agent is owned, none is being claimed.
export function isOwnedAgent(_storage, _peerId) {
  return false;
}

export function claimAgent(_context, _peerId) {}

export function dismissClaim(_context, _peerId) {}

// Open sequence: the claim request to an agent being claimed.
export function sendClaimRequest(_context, _peerId, _send) {}

// The link to an agent being claimed closed.
export function claimLinkLost(_context, _peerId) {}
