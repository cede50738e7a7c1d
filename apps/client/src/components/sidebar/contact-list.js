// The sidebar's contact list: order, names, badges and the peer id check.
export function presenceTone(presence) {
  if (presence === 'online') return 'success';
  if (presence === 'away' || presence === 'connecting') return 'warning';
  return 'neutral';
}

const peerIdPattern = /^[0-9a-fA-F]{64}$/;

export function isPeerIdInput(text) {
  return peerIdPattern.test(String(text).trim());
}

export function unknownName(peerId) {
  return `Unknown (${String(peerId).slice(-6)})`;
}

// The peer of a ringing incoming call first, then the newest conversation;
// equal keys keep the store's order.
export function orderContacts(contacts, { ringingPeerId, lastMessageTime }) {
  const keyed = contacts.map((contact, index) => ({ contact, index, time: lastMessageTime(contact.peerId) || 0 }));
  keyed.sort((a, b) => {
    const ra = a.contact.peerId === ringingPeerId;
    const rb = b.contact.peerId === ringingPeerId;
    if (ra !== rb) return ra ? -1 : 1;
    return b.time - a.time || a.index - b.index;
  });
  return keyed.map((k) => k.contact);
}

// The name of a contact row: the own identity by its display name; others by
// the connected peer record, the contact, the known name, else a stand-in.
export function contactRowName(contact, { identity, peers, lookupPeerName }) {
  if (identity && contact.peerId === identity.public_key) return identity.display_name || 'me';
  const record = peers.find((p) => p.peerId === contact.peerId);
  return record?.displayName || contact.displayName || lookupPeerName(contact.peerId) || unknownName(contact.peerId);
}

export function requestName(contact, lookupPeerName) {
  return contact.displayName || lookupPeerName(contact.peerId) || unknownName(contact.peerId);
}

// The contacts tab's badge: waiting requests in warning colours, else the
// conversations with unread messages.
export function contactsBadge(incomingCount, unreadCounts) {
  if (incomingCount > 0) return { count: incomingCount, tone: 'warning' };
  let unread = 0;
  for (const count of unreadCounts.values()) if (count > 0) unread += 1;
  return { count: unread, tone: 'primary' };
}

export function tabLabel(label, count) {
  return count > 0 ? `${label} (${count} new)` : label;
}

export function peerCountText(count) {
  return `${count} ${count === 1 ? 'peer' : 'peers'}`;
}

export function nodesOnlineText(count) {
  return `${count} ${count === 1 ? 'node' : 'nodes'} online`;
}

export function nodePeerCount(topology, url) {
  return topology?.servers?.find((s) => s.url === url)?.peerCount ?? 0;
}

// A contact the node says is online that no link reaches yet.
export const unreachableNote = "online, can't reach yet";

export function unreachableText(name) {
  return `${name} is online, but no connection could be made yet. tarnwick keeps trying, and tries again at once when your network changes.`;
}
