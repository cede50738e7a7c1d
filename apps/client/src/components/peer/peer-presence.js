// How the peer information shows a presence: the given one, else what the
// connection alone tells.
export function shownPresence(presence, connected) {
  return presence || (connected ? 'online' : 'offline');
}

const LOOKS = {
  online: { tone: 'success', pulse: false, textClass: 'text-success' },
  away: { tone: 'warning', pulse: false, textClass: 'text-warning' },
  connecting: { tone: 'warning', pulse: true, textClass: 'text-warning' },
};
const NEUTRAL = { tone: 'neutral', pulse: false, textClass: 'text-text-subtle' };

// The StatusDot tone, whether it pulses, and the colour of the presence word.
export function presenceLook(presence) {
  return LOOKS[presence] ?? NEUTRAL;
}
