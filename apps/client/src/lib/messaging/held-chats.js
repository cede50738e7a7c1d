// Chats that came while their sender's key warning stands, kept sealed as
// they came: they open only with the key the user has not accepted yet. They
// open when the user accepts it and are dropped when the user blocks the
// peer. Memory only and bounded: the sender gets no receipt for a held chat,
// so one refused here, or lost with the window, comes again.
export const maxHeldChatsPerPeer = 500;

export function createHeldChats() {
  const held = new Map(); // peer id -> Map message id -> record

  // False when the peer's hold is full.
  function hold(peer, record) {
    let records = held.get(peer);
    if (!records) held.set(peer, (records = new Map()));
    if (records.has(record.id)) return true;
    if (records.size >= maxHeldChatsPerPeer) return false;
    records.set(record.id, record);
    return true;
  }

  // The peer's held records in the order they came; the hold is emptied.
  function take(peer) {
    const records = held.get(peer);
    held.delete(peer);
    return records ? Array.from(records.values()) : [];
  }

  return {
    hold,
    take,
    drop: (peer) => held.delete(peer),
    count: (peer) => held.get(peer)?.size ?? 0,
  };
}
