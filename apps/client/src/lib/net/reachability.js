// Contacts the node says are online but no link to could be made yet: an
// attempt at a link failed (its transport gave up before the channel
// opened), or the node has said so for longer than an attempt may take,
// with no link. Such a peer is reachable through the node and unreachable
// over every network path tried so far (UDP blocked, no shared address),
// which the screens tell the user instead of a "pending" that never ends.
import { iceTimeoutMs } from './peer-connection.js';

// Past an attempt's own time-out, with a margin for the offer's way there.
export const unreachableAfterMs = iceTimeoutMs + 15000;

export function createReachability({ clock }) {
  const onlineSince = new Map(); // peer id -> ms the node first said online, no link since
  const failed = new Set(); // peers whose attempt failed while the node said online

  const isUnreachable = (peer) => failed.has(peer) || (onlineSince.has(peer) && clock.now() - onlineSince.get(peer) >= unreachableAfterMs);

  return {
    // The node's answer to a connect-to-peer.
    nodeSaid(peer, online) {
      if (!online) {
        onlineSince.delete(peer);
        failed.delete(peer);
      } else if (!onlineSince.has(peer)) onlineSince.set(peer, clock.now());
    },
    // A link to the peer opened: it is reachable, whatever came before.
    opened(peer) {
      onlineSince.delete(peer);
      failed.delete(peer);
    },
    // A connection to the peer closed without its channel ever opening.
    attemptFailed(peer) {
      if (onlineSince.has(peer)) failed.add(peer);
    },
    // Only the peers still dialled are kept.
    keepOnly(peers) {
      for (const peer of Array.from(onlineSince.keys())) if (!peers.has(peer)) onlineSince.delete(peer);
      for (const peer of Array.from(failed)) if (!peers.has(peer)) failed.delete(peer);
    },
    isUnreachable,
    // The unreachable peers now, as a new set.
    peers() {
      const out = new Set();
      for (const peer of onlineSince.keys()) if (isUnreachable(peer)) out.add(peer);
      return out;
    },
  };
}
