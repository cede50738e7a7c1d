// The life of one link (one connection under its key) as a table: the state
// it is in and the events that move it on, and, for a link that ended, what
// its reason says follows. An event without a step in the link's state
// changes nothing.
//
//   dialing   made here to offer; the offer has not gone yet
//   offered   an offer went, or came (this side answers): negotiating
//   open      the data channel opened: the open sequence ran
//   proven    both sides' key exchanges crossed it (an own device's link
//             at once): what waited for the peer goes on it
//   probing   asked for a sign of life after a silence; an answer moves it
//             back
//   closed    ended; its reason goes to what the link carried
export const linkTransitions = {
  dialing: { offered: 'offered', ended: 'closed' },
  offered: { opened: 'open', ended: 'closed' },
  open: { proven: 'proven', probed: 'probing', ended: 'closed' },
  proven: { probed: 'probing', ended: 'closed' },
  // A proof that completes while a probe is out is kept for the way back.
  probing: { proven: 'probing', heard: 'proven', ended: 'closed' },
  closed: {},
};

// Why a link ended, and what follows from it:
//   reported  the connection told of it (its channel closed, its transport
//             gave up); every other end is this side's
//   lost      the network lost the link: once a link opens again, it is
//             tried again at once (a link that never opened counts too)
//   explicit  ended for good: nothing tries it again
//   reoffer   an own device's link is offered again by the side that offers
//   redial    a contact's link is tried again after the back-off
// Whoever ends a link for another reason dials or offers again itself.
export const linkEnds = {
  closed: { reported: true, reoffer: true, redial: true },
  'data-channel-error': { reported: true, reoffer: true, redial: true },
  'ice-failed': { reported: true, lost: true, reoffer: true, redial: true },
  'ice-timeout': { reported: true, lost: true, reoffer: true, redial: true },
  // Open, but its transport dead for the grace time.
  reaped: { lost: true, reoffer: true },
  // A sign of life was asked for and none came.
  unanswered: { lost: true },
  // The peer offered a session the link does not hold, or said by a nudge
  // that it lost its side.
  'new-session': {},
  nudged: {},
  // The side that offers to an own device makes a new attempt.
  reoffered: {},
  // A negotiation older than a change of the network.
  'network-changed': {},
  // Another own device holds the contact's link.
  elsewhere: {},
  // The node no longer lists the own device.
  roster: { explicit: true },
  blocked: { explicit: true },
  // Every link closes for a switch to another node, which pairs them again.
  'node-switch': {},
};

// A reason the connection gave that the table does not name is a close.
export const linkEndOf = (reason) => (Object.hasOwn(linkEnds, reason) ? linkEnds[reason] : linkEnds.closed);

const wasOpen = new Set(['open', 'proven', 'probing']);

// The links of one run, each under its connection: link -> { state, proven,
// opened }.
export function createLinkStates() {
  const links = new WeakMap();

  // A connection made here: to offer on, or for a signal that came.
  function begin(link, offering) {
    links.set(link, { state: offering ? 'dialing' : 'offered', proven: false, opened: false });
  }

  // Moves `link` by `event`: its new state, or null when the event takes no
  // step from the state it is in.
  function move(link, event) {
    const record = links.get(link);
    if (!record) return null;
    let to = linkTransitions[record.state][event] ?? null;
    if (!to || (event === 'proven' && record.proven)) return null;
    if (event === 'proven') record.proven = true;
    if (to === 'proven' && !record.proven) to = 'open';
    if (wasOpen.has(to)) record.opened = true;
    record.state = to;
    return to;
  }

  return {
    begin,
    move,
    // Whether the link's channel ever opened.
    hasOpened: (link) => links.get(link)?.opened === true,
  };
}
