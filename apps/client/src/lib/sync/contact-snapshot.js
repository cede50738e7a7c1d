// Contact lists kept equal between the user's own devices.

export async function handleContactSyncStateMessage(_context, _key, _message) {}

// Not built yet: nothing is sent.
export async function sendContactSnapshot(_context, _key) {}

export function scheduleContactSnapshots(_context) {}
