// The window's content security policy, written into index.html when the
// interface is built (the custom scheme's replies carry no headers, so the
// policy is a <meta> of the page). It admits no more than the features need:
// each source stands here beside the feature it is for, and a feature that
// needs another source adds it to its directive here. A directive left out
// falls back to default-src, the app's own origin.
import { healthUrl } from '../lib/net/health.js';
import { localNodeUrl } from '../lib/platform/build-defaults.js';

const placeholder = '__CONTENT_POLICY__';

const originOf = (url) => new URL(url).origin;

// settings: { defaultServerUrl, geoLookupUrl, videoEmbedHost } as the build
// sets them (empty or absent: the interface's defaults; the embed host comes
// from lib/platform/video-service.js, as the player's address does).
export function contentPolicyDirectives({ defaultServerUrl, geoLookupUrl, videoEmbedHost } = {}) {
  const node = defaultServerUrl || localNodeUrl;
  return {
    'default-src': ["'self'"],
    'script-src': ["'self'"],
    // React writes style attributes.
    'style-src': ["'self'", "'unsafe-inline'"],
    'img-src': ["'self'", 'data:', 'blob:'],
    'connect-src': [
      "'self'",
      // Discovery nodes: secure WebSockets anywhere, plain ones on this machine.
      'ws://localhost:*',
      'ws://127.0.0.1:*',
      'wss:',
      // The setup screen's health probe of the default node.
      originOf(healthUrl(node)),
      // The IP-geolocation lookup, only when the build names a service.
      ...(geoLookupUrl ? [originOf(geoLookupUrl)] : []),
    ],
    'font-src': ["'self'", 'data:'],
    // The message-search worker.
    'worker-src': ["'self'", 'blob:'],
    // The shared-folder viewer plays an audio preview from a blob.
    'media-src': ["'self'", 'blob:'],
    // The players of video links in messages.
    ...(videoEmbedHost ? { 'frame-src': [`https://${videoEmbedHost}`] } : {}),
  };
}

export function contentPolicy(settings) {
  return Object.entries(contentPolicyDirectives(settings))
    .map(([name, sources]) => `${name} ${Array.from(new Set(sources)).join(' ')}`)
    .join('; ');
}

// The Vite plugin: fills the policy into index.html's placeholder.
export function contentPolicyPlugin(settings) {
  return {
    name: 'tarnwick-content-policy',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        if (!html.includes(placeholder)) throw new Error(`index.html lacks the content policy placeholder ${placeholder}`);
        return html.replace(placeholder, contentPolicy(settings));
      },
    },
  };
}
