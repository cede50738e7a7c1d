// Change sync between databases: requests, served change sets, pushes.
// Each handler gets (context, key, message) with the connection key.

export async function handleCrSyncRequestMessage(_context, _key, _message) {}

export async function handleCrSyncResponseMessage(_context, _key, _message) {}

export async function handleCrSyncPushMessage(_context, _key, _message) {}

// Tells the user's other devices that a change waits for them. Nothing yet:
// change sync comes later.
export function pushSyncNotice(_context) {}
