import { defineConfig, loadEnv } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { cssAlphaFallback } from './src/build/css-alpha-fallback.js';
import { contentPolicyPlugin } from './src/build/content-policy.js';
import { videoServiceSettings } from './src/lib/platform/video-service.js';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const require = createRequire(import.meta.url);
// Both packages restrict their exports; their shipped files are reached through
// these aliases so that the texture and the fonts are bundled, never fetched.
const threeGlobeDir = dirname(dirname(require.resolve('three-globe')));
const geistDir = dirname(require.resolve('@fontsource-variable/geist'));
// The version is written once, in package.json; the native build reads it too.
const { version } = JSON.parse(readFileSync(join(here, '..', '..', 'package.json'), 'utf8'));

// Lightning CSS encodes a browser version as major << 16.
const cssTargets = { chrome: 102 << 16 };

const globeKits = /[\\/]node_modules[\\/](three|three-globe|globe\.gl|three-render-objects|three-slippy-map-globe|three-conic-polygon-geometry|three-geojson-geometry|h3-js|d3-[a-z-]+|@tweenjs|kapsule|frame-ticker|accessor-fn|data-bind-mapper|index-array-by|tinycolor2|float-tooltip|internmap|earcut|delaunator|robust-predicates|polished|lodash-es|preact|@babel)[\\/]/;

// The settings the interface reads as import.meta.env, for the content policy.
function policySettings(mode) {
  const env = loadEnv(mode, here, 'VITE_');
  return {
    defaultServerUrl: env.VITE_DEFAULT_SERVER_URL,
    geoLookupUrl: env.VITE_GEO_LOOKUP_URL,
    videoEmbedHost: videoServiceSettings(env).embedHost,
  };
}

export default defineConfig(({ mode }) => ({
  root: here,
  publicDir: 'static',
  define: { __APP_VERSION__: JSON.stringify(version) },
  plugins: [react(), tailwindcss(), cssAlphaFallback(), contentPolicyPlugin(policySettings(mode))],
  resolve: {
    alias: {
      'globe-texture': join(threeGlobeDir, 'example', 'img'),
      'geist-files': join(geistDir, 'files'),
    },
  },
  css: {
    transformer: 'lightningcss',
    lightningcss: { targets: cssTargets },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'chrome102',
    cssMinify: 'lightningcss',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2500,
    rolldownOptions: {
      // The message-search worker is its own entry: served from the asset
      // table, started by no screen.
      input: {
        index: join(here, 'index.html'),
        'message-search.worker': join(here, 'src', 'components', 'search', 'message-search.worker.js'),
      },
      output: {
        codeSplitting: {
          groups: [{ name: 'vendor-globe', test: globeKits }],
        },
      },
    },
  },
  test: {
    // The page scripts of the native bridge live with the host that injects them.
    include: ['src/**/*.test.{js,jsx}', 'native/src/host/bridge/*.test.js'],
    environment: 'happy-dom',
    restoreMocks: true,
    // Screen tests render whole views; on two busy cores the first render of
    // a file can take longer than the default 5 s.
    testTimeout: 20000,
    // Set-up hooks start real native cores (tarnwick-cmd with a fresh
    // identity), which on a loaded machine takes longer than the default 10 s.
    hookTimeout: 30000,
  },
}));
