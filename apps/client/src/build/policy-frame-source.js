// Writes the video service's embed host into the frame-src of the page's
// content policy, from the same build settings that the player's address is
// made of (lib/platform/video-service.js), so the two cannot disagree.
export const embedHostPlaceholder = '__VIDEO_EMBED_HOST__';

export function policyFrameSource(embedHost) {
  return {
    name: 'tarnwick-policy-frame-source',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        if (!html.includes(embedHostPlaceholder)) throw new Error(`index.html: the content policy names no ${embedHostPlaceholder}`);
        return html.replaceAll(embedHostPlaceholder, embedHost);
      },
    },
  };
}
