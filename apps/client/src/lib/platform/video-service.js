// The video service whose links in messages become players, fixed when the
// interface is built: its main domain and short-link domain (which recognise
// video links) and its privacy-enhanced embed host (the player's address).
// The build reads the same settings (vite.config.js) and writes the embed
// host into the page's frame-src, so the player's frame and the content
// policy always name one host.

const defaults = {
  mainDomain: 'youtube.com',
  shortDomain: 'youtu.be',
  embedHost: 'www.youtube-nocookie.com',
};

// A lower-case host name: these end up in patterns and in the page's policy,
// where a space, a ";" or a wildcard would change what they admit.
const hostName = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+$/;

function commonBeginning(a, b) {
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n += 1;
  return a.slice(0, n);
}

// `env` holds the build's VITE_VIDEO_DOMAIN, VITE_VIDEO_SHORT_DOMAIN and
// VITE_VIDEO_EMBED_HOST; an absent or empty one takes its default. Throws on a
// value that is not a host name, so a bad setting fails the build.
export function videoServiceSettings(env = {}) {
  const settings = {
    mainDomain: env.VITE_VIDEO_DOMAIN || defaults.mainDomain,
    shortDomain: env.VITE_VIDEO_SHORT_DOMAIN || defaults.shortDomain,
    embedHost: env.VITE_VIDEO_EMBED_HOST || defaults.embedHost,
  };
  for (const [name, value] of Object.entries(settings)) {
    if (!hostName.test(value)) throw new Error(`video service ${name} is not a host name: ${JSON.stringify(value)}`);
  }
  // A body without this text names neither domain, so it needs no video scan.
  settings.linkHint = commonBeginning(settings.mainDomain, settings.shortDomain);
  return Object.freeze(settings);
}

export const videoService = videoServiceSettings(import.meta.env ?? {});
