import { describe, expect, it } from 'vitest';
import { isSoftwareRenderer, watchPage, webglRendererName } from './draw-conditions.js';

// A page whose visibility and reduced-motion setting the test changes.
function fakePage({ hidden = false, reduced = false } = {}) {
  const document = new EventTarget();
  document.visibilityState = hidden ? 'hidden' : 'visible';
  const query = new EventTarget();
  query.matches = reduced;
  const window = { matchMedia: (q) => (q === '(prefers-reduced-motion: reduce)' ? query : null) };
  return {
    window,
    document,
    setHidden(h) {
      document.visibilityState = h ? 'hidden' : 'visible';
      document.dispatchEvent(new Event('visibilitychange'));
    },
    setReduced(r) {
      query.matches = r;
      query.dispatchEvent(new Event('change'));
    },
  };
}

describe('watchPage', () => {
  it('reads visibility and reduced motion, and reports their changes until stopped', () => {
    const page = fakePage({ reduced: true });
    const seen = [];
    const watch = watchPage({ window: page.window, document: page.document, onChange: (c) => seen.push(c) });
    expect(watch.current()).toEqual({ visible: true, reducedMotion: true });
    page.setHidden(true);
    page.setReduced(false);
    expect(seen).toEqual([
      { visible: false, reducedMotion: true },
      { visible: false, reducedMotion: false },
    ]);
    watch.stop();
    page.setHidden(false);
    page.setReduced(true);
    expect(seen).toHaveLength(2);
  });

  it('takes motion as wanted where the page cannot answer media queries', () => {
    const page = fakePage();
    const watch = watchPage({ window: {}, document: page.document, onChange: () => {} });
    expect(watch.current()).toEqual({ visible: true, reducedMotion: false });
    watch.stop();
  });
});

describe('isSoftwareRenderer', () => {
  it.each([
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['softpipe', true],
    ['Google SwiftShader', true],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['Microsoft Basic Render Driver', true],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)', false],
    ['ANGLE (NVIDIA Corporation, NVIDIA GeForce RTX 3060/PCIe/SSE2, OpenGL 4.5.0)', false],
    ['', false],
    [undefined, false],
  ])('%j -> %s', (name, want) => {
    expect(isSoftwareRenderer(name)).toBe(want);
  });
});

describe('webglRendererName', () => {
  it('prefers the unmasked name, falls back to the plain one, and gives "" on failure', () => {
    const gl = (ext) => ({
      RENDERER: 1,
      getExtension: () => ext,
      getParameter: (p) => ({ 1: 'WebKit WebGL', 2: 'llvmpipe (LLVM 15.0.6, 256 bits)' })[p],
    });
    expect(webglRendererName(gl({ UNMASKED_RENDERER_WEBGL: 2 }))).toBe('llvmpipe (LLVM 15.0.6, 256 bits)');
    expect(webglRendererName(gl(null))).toBe('WebKit WebGL');
    expect(webglRendererName(null)).toBe('');
  });
});
