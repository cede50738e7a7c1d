// Shared folders: announcements, browse, pull and preview requests and their
// answers. Each handler gets (context, peer, message); peer is the requester.

export async function handleShareListMessage(_context, _peer, _message) {}

export async function handleShareRevokeMessage(_context, _peer, _message) {}

export async function handleShareBrowseReqMessage(_context, _peer, _message) {}

export async function handleSharePullReqMessage(_context, _peer, _message) {}

export async function handleShareViewReqMessage(_context, _peer, _message) {}

export async function handleShareViewBinReqMessage(_context, _peer, _message) {}

export async function handleShareBrowseRespMessage(_context, _peer, _message) {}

export async function handleShareViewRespMessage(_context, _peer, _message) {}

export async function handleShareViewBinRespMessage(_context, _peer, _message) {}
