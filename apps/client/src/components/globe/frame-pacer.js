// When the globe draws. It draws at most `fps` frames a second: on every due
// frame while something on it moves, otherwise only for a while after
// something changed (new data, a resize, the user turning it: camera
// transitions and build-in animations need that while to finish), and never
// while the page is hidden.
export const maxFramesPerSecond = 30;

// A display frame this close to the due time still draws it, so that a 60 Hz
// display gives every second frame rather than every third.
const slackMs = 2;

// draw(time): draws one frame; requestFrame/cancelFrame: the page's animation
// frames; now(): the clock of their time stamps.
export function createFramePacer({ draw, requestFrame, cancelFrame, now, fps = maxFramesPerSecond }) {
  const interval = 1000 / fps;
  let moving = false;
  let visible = true;
  let dirty = false;
  let awakeUntil = -Infinity;
  // Frames fall due one interval apart, so that even a display a little
  // faster than 60 Hz averages no more than `fps`.
  let due = -Infinity;
  let pending = null;
  let disposed = false;

  const wanted = () => !disposed && visible && (moving || dirty || now() < awakeUntil);

  function schedule() {
    if (pending === null && wanted()) pending = requestFrame(onFrame);
  }

  function onFrame(time) {
    pending = null;
    if (!wanted()) return;
    if (time >= due - slackMs) {
      due += interval;
      // Behind (slow frames, or a rest): due again one interval from now.
      if (due <= time) due = time + interval;
      dirty = false;
      draw(time);
    }
    schedule();
  }

  function unschedule() {
    if (pending !== null) cancelFrame(pending);
    pending = null;
  }

  return {
    // Draws on every due frame while `on`.
    setMoving(on) {
      moving = on;
      schedule();
    },
    // Draws at least once more, and on every due frame for `ms`.
    wake(ms = 0) {
      dirty = true;
      awakeUntil = Math.max(awakeUntil, now() + ms);
      schedule();
    },
    setVisible(on) {
      visible = on;
      if (on) schedule();
      else unschedule();
    },
    dispose() {
      disposed = true;
      unschedule();
    },
  };
}
