// The networking layer's core for one session: start-up, discovery handlers,
// connection lifecycle.

// "known-servers": a peer's node list, remembered only as suggestions.
export async function handleKnownServersMessage(_context, _message) {}
