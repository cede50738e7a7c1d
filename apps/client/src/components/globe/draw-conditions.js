// What decides whether the globe may animate: the page's visibility, the
// user's wish for reduced motion, and whether WebGL runs on the CPU.

const reducedMotionQuery = '(prefers-reduced-motion: reduce)';

// Calls onChange({ visible, reducedMotion }) whenever either changes;
// `current()` reads them now, `stop()` ends the watch.
export function watchPage({ window, document, onChange }) {
  const query = window.matchMedia?.(reducedMotionQuery) ?? null;
  const current = () => ({ visible: document.visibilityState !== 'hidden', reducedMotion: !!query?.matches });
  const changed = () => onChange(current());
  document.addEventListener('visibilitychange', changed);
  query?.addEventListener?.('change', changed);
  return {
    current,
    stop() {
      document.removeEventListener('visibilitychange', changed);
      query?.removeEventListener?.('change', changed);
    },
  };
}

// Renderers that rasterise on the CPU (Mesa's llvmpipe and softpipe, Chrome's
// SwiftShader, Windows' fallback): there every frame of the globe costs about
// a tenth of a second of CPU time.
const softwareRenderers = /llvmpipe|softpipe|swiftshader|software rasterizer|basic render driver/i;

export function isSoftwareRenderer(rendererName) {
  return softwareRenderers.test(String(rendererName ?? ''));
}

// The name of the renderer behind a WebGL context, or '' when unknown.
export function webglRendererName(gl) {
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    return String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? '');
  } catch {
    return '';
  }
}

// Whether the page can draw the globe at all, and on what: null where the
// web view refuses WebGL 2 (a software renderer on its block list, no GPU
// process), else the renderer's name. The context made to ask is given back
// at once.
export function globeRenderer(document) {
  try {
    const gl = document.createElement('canvas').getContext('webgl2');
    if (!gl) return null;
    const name = webglRendererName(gl);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return name;
  } catch {
    return null;
  }
}
