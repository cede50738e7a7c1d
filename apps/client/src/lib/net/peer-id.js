// Peer ids are lower-case hex; one typed or pasted by a user is brought to
// that form before it is compared or stored, or it would never match.
export function normalizePeerId(value) {
  return typeof value === 'string' ? value.trim().toLowerCase() : '';
}
