import { describe, expect, it } from 'vitest';
import { createFramePacer, maxFramesPerSecond } from './frame-pacer.js';

// A display giving animation frames at `hz`, driven by hand.
function display(hz) {
  let time = 0;
  let next = 1;
  const queue = new Map();
  const draws = [];
  const pacer = createFramePacer({
    draw: (t) => draws.push(t),
    requestFrame: (fn) => {
      queue.set(next, fn);
      return next++;
    },
    cancelFrame: (id) => queue.delete(id),
    now: () => time,
  });
  // Runs the display for `ms`, one frame every 1000 / rate ms.
  function run(ms, rate = hz) {
    const end = time + ms;
    while (time + 1000 / rate <= end + 1e-9) {
      time += 1000 / rate;
      const due = [...queue.values()];
      queue.clear();
      for (const fn of due) fn(time);
    }
    time = end;
  }
  return { pacer, draws, run, requested: () => queue.size };
}

describe('createFramePacer', () => {
  it.each([30, 60, 62.5, 75, 144, 240])('draws at most 30 frames a second on a %i Hz display while moving', (hz) => {
    const d = display(hz);
    d.pacer.setMoving(true);
    d.run(2000);
    expect(d.draws.length).toBeLessThanOrEqual(2 * maxFramesPerSecond + 1);
    expect(d.draws.length).toBeGreaterThanOrEqual(2 * Math.min(hz, maxFramesPerSecond) - 2);
    // Never two frames closer than a display frame short of the interval.
    const gaps = d.draws.slice(1).map((t, i) => t - d.draws[i]);
    expect(Math.min(...gaps)).toBeGreaterThan(1000 / maxFramesPerSecond - 1000 / hz);
  });

  it('asks for no frames while nothing moves, and draws a while after a change', () => {
    const d = display(60);
    d.run(1000);
    expect(d.draws).toEqual([]);
    expect(d.requested()).toBe(0);
    d.pacer.wake(500);
    d.run(2000);
    // Frames until half a second after the change, then nothing more asked.
    expect(d.draws.length).toBeGreaterThanOrEqual(14);
    expect(d.draws.length).toBeLessThanOrEqual(16);
    expect(Math.max(...d.draws)).toBeLessThanOrEqual(1500 + 17);
    expect(d.requested()).toBe(0);
    // A change with no while still draws once.
    d.pacer.wake();
    d.run(1000);
    expect(d.draws.length).toBeGreaterThanOrEqual(15);
    expect(d.requested()).toBe(0);
  });

  it('after slow frames draws every frame, and does not hurry to catch up once they are fast again', () => {
    const d = display(60);
    d.pacer.setMoving(true);
    d.run(1000, 12);
    expect(d.draws.length).toBe(12);
    d.run(1000);
    expect(d.draws.length).toBeLessThanOrEqual(12 + maxFramesPerSecond + 1);
  });

  it('stops while hidden and goes on when shown again, with the change made meanwhile', () => {
    const d = display(60);
    d.pacer.setMoving(true);
    d.run(500);
    const before = d.draws.length;
    d.pacer.setVisible(false);
    expect(d.requested()).toBe(0);
    d.pacer.wake();
    d.run(3000);
    expect(d.draws.length).toBe(before);
    d.pacer.setMoving(false);
    d.pacer.setVisible(true);
    d.run(1000);
    expect(d.draws.length).toBe(before + 1);
    expect(d.requested()).toBe(0);
  });

  it('draws nothing more once disposed', () => {
    const d = display(60);
    d.pacer.setMoving(true);
    d.run(200);
    d.pacer.dispose();
    const drawn = d.draws.length;
    d.pacer.wake(1000);
    d.pacer.setVisible(true);
    d.run(1000);
    expect(d.draws.length).toBe(drawn);
    expect(d.requested()).toBe(0);
  });
});
