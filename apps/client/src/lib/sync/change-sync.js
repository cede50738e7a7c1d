// Change sync between databases: requests, served change sets, pushes.
// Each handler gets (context, key, message) with the connection key.

export async function handleCrSyncRequestMessage(_context, _key, _message) {}

export async function handleCrSyncResponseMessage(_context, _key, _message) {}

export async function handleCrSyncPushMessage(_context, _key, _message) {}

// Change sync is not built yet: each of these does nothing.
export async function loadCrSyncStates(_session, _crSyncMap) {}

export function requestChanges(_context, _key) {}

export function pushSyncNotice(_context) {}
