import { describe, expect, it } from 'vitest';
import { createReachability, unreachableAfterMs } from './reachability.js';

const B = 'b'.repeat(64);
const C = 'c'.repeat(64);

function reachability() {
  let now = 0;
  const reach = createReachability({ clock: { now: () => now } });
  return { reach, pass: (ms) => (now += ms) };
}

describe('contacts online at the node that no link reaches', () => {
  it('a failed attempt while the node says online makes one unreachable; a link, or the node saying offline, takes it back', () => {
    const { reach } = reachability();
    reach.attemptFailed(B);
    expect(reach.peers()).toEqual(new Set());
    reach.nodeSaid(B, true);
    expect(reach.isUnreachable(B)).toBe(false);
    reach.attemptFailed(B);
    expect(reach.peers()).toEqual(new Set([B]));
    reach.opened(B);
    expect(reach.peers()).toEqual(new Set());
    reach.nodeSaid(B, true);
    reach.attemptFailed(B);
    reach.nodeSaid(B, false);
    expect(reach.peers()).toEqual(new Set());
  });

  it('online without a link for longer than an attempt may take counts without a failed attempt; the first report starts the time', () => {
    const { reach, pass } = reachability();
    reach.nodeSaid(B, true);
    pass(unreachableAfterMs - 1);
    reach.nodeSaid(B, true);
    expect(reach.isUnreachable(B)).toBe(false);
    pass(1);
    expect(reach.peers()).toEqual(new Set([B]));
  });

  it('keeps only the peers still dialled', () => {
    const { reach } = reachability();
    for (const peer of [B, C]) {
      reach.nodeSaid(peer, true);
      reach.attemptFailed(peer);
    }
    reach.keepOnly(new Set([C]));
    expect(reach.peers()).toEqual(new Set([C]));
  });
});
