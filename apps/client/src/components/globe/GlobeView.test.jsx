import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';

// globe.gl needs WebGL, which the test page does not have: a stand-in that
// takes every setting, counts the frames drawn (one per resumeAnimation) and
// names the renderer the test chooses.
const fake = vi.hoisted(() => ({ renderer: 'ANGLE (NVIDIA Corporation, NVIDIA GeForce RTX 3060/PCIe/SSE2, OpenGL 4.5.0)', globes: [] }));
vi.mock('globe.gl', () => {
  function FakeGlobe(el, options) {
    const controls = Object.assign(new EventTarget(), { autoRotate: false, enableDamping: false });
    const state = { el, options, controls, draws: 0, running: false, views: [], ready: null, transitions: {} };
    const globe = new Proxy(
      {
        pauseAnimation: () => { state.running = false; return globe; },
        resumeAnimation: () => { state.draws += 1; state.running = true; return globe; },
        controls: () => controls,
        renderer: () => ({
          getContext: () => ({ RENDERER: 1, getExtension: () => ({ UNMASKED_RENDERER_WEBGL: 2 }), getParameter: () => fake.renderer }),
          dispose() {},
          forceContextLoss() {},
        }),
        globeMaterial: () => ({}),
        htmlTransitionDuration: (ms) => { state.transitions.html = ms; return globe; },
        arcsTransitionDuration: (ms) => { state.transitions.arcs = ms; return globe; },
        scene: () => ({ traverse() {} }),
        getGlobeRadius: () => 100,
        getCoords: () => ({ x: 0, y: 0, z: 100 }),
        onGlobeReady: (fn) => { state.ready = fn; return globe; },
        pointOfView: (view) => {
          if (!view) return { lat: 0, lng: 0, altitude: 2.5 };
          state.views.push(view);
          return globe;
        },
      },
      { get: (target, key) => target[key] ?? (() => globe) },
    );
    fake.globes.push(state);
    return globe;
  }
  return { default: FakeGlobe };
});

const { default: GlobeView } = await import('./GlobeView.jsx');

const topology = { servers: [{ url: 'wss://a.example', peerCount: 0, geo: { lat: 10, lng: 20 } }], peers: [] };
let hidden;
let reduced;
let motionQuery;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
  fake.globes.length = 0;
  fake.renderer = 'ANGLE (NVIDIA Corporation, NVIDIA GeForce RTX 3060/PCIe/SSE2, OpenGL 4.5.0)';
  hidden = false;
  reduced = false;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => (hidden ? 'hidden' : 'visible'));
  motionQuery = new EventTarget();
  Object.defineProperty(motionQuery, 'matches', { get: () => reduced });
  vi.spyOn(window, 'matchMedia').mockImplementation(() => motionQuery);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function show(props = {}) {
  render(<GlobeView topology={topology} localPeerId="" autoRotate {...props} />);
  return fake.globes[0];
}

// Frames drawn over `ms` of animation frames.
function drawnDuring(globe, ms) {
  const before = globe.draws;
  act(() => vi.advanceTimersByTime(ms));
  return globe.draws - before;
}

describe('GlobeView', () => {
  it('draws the rotating globe at most 30 frames a second, and none while the page is hidden', () => {
    const globe = show();
    expect(globe.running).toBe(false); // globe.gl's own loop stays paused
    expect(globe.controls.autoRotate).toBe(true);
    const drawn = drawnDuring(globe, 2000);
    expect(drawn).toBeGreaterThanOrEqual(50);
    expect(drawn).toBeLessThanOrEqual(61);
    // The flight to the node ends exactly on it.
    expect(globe.views.at(-1)).toEqual({ lat: 10, lng: 20, altitude: 0.8 });

    hidden = true;
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    expect(drawnDuring(globe, 3000)).toBe(0);
    hidden = false;
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    expect(drawnDuring(globe, 1000)).toBeGreaterThanOrEqual(25);
  });

  it.each([
    ['the user asks for reduced motion', () => { reduced = true; }, {}],
    ['WebGL runs on the CPU', () => { fake.renderer = 'llvmpipe (LLVM 15.0.6, 256 bits)'; }, { software: true }],
  ])('stands still when %s: it draws only for a while after a change', (_, given, props) => {
    given();
    const globe = show(props);
    // No build-in and no transitions: the first frame after a change shows
    // where it ends, however long that frame takes.
    expect(globe.options.animateIn).toBe(false);
    expect(globe.transitions).toEqual({ html: 0, arcs: 0 });
    expect(globe.controls.autoRotate).toBe(false);
    expect(globe.controls.enableDamping).toBe(false);
    expect(globe.el.hasAttribute('data-still')).toBe(true);
    // The camera goes straight to the node, without a flight.
    act(() => vi.advanceTimersByTime(20));
    expect(globe.views).toEqual([{ lat: 10, lng: 20, altitude: 0.8 }]);
    act(() => vi.advanceTimersByTime(2000));
    expect(drawnDuring(globe, 5000)).toBe(0);

    // Turning it by hand, the texture arriving: frames again, then rest.
    act(() => globe.controls.dispatchEvent(new Event('change')));
    expect(drawnDuring(globe, 100)).toBe(1);
    act(() => globe.ready());
    expect(drawnDuring(globe, 1600)).toBeGreaterThan(1);
    expect(drawnDuring(globe, 5000)).toBe(0);
  });

  it('starts moving when reduced motion is switched off', () => {
    reduced = true;
    const globe = show();
    act(() => vi.advanceTimersByTime(2000));
    reduced = false;
    act(() => motionQuery.dispatchEvent(new Event('change')));
    expect(globe.controls.autoRotate).toBe(true);
    expect(globe.el.hasAttribute('data-still')).toBe(false);
    expect(globe.transitions).toEqual({ html: 1000, arcs: 1000 });
    expect(drawnDuring(globe, 1000)).toBeGreaterThanOrEqual(25);
  });

  it('draws no more after unmounting', () => {
    const globe = show();
    act(() => vi.advanceTimersByTime(100));
    cleanup();
    expect(drawnDuring(globe, 1000)).toBe(0);
  });
});
