// Contact lists kept equal between the user's own devices.

export async function handleContactSyncStateMessage(_context, _key, _message) {}
