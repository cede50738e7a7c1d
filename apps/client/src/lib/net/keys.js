// Key exchange, key pinning and identity rotation notices.
// Each handler gets (context, key, message) with the connection key.

export async function handleKeyExchangeMessage(_context, _key, _message) {}

export async function handleKeyRotatedMessage(_context, _key, _message) {}
