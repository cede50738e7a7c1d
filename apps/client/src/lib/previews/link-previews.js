// Link previews of the messages shown: one entry per URL, {loading: true},
// {data: LinkPreview} or {error: true}, fetched natively (fetch_link_preview
// goes through the guarded fetcher and inlines the image) at most once while
// the entry lives; a failure is not retried. Several cards for one URL share
// its entry and its one fetch.
//
// The inlined images are data URLs of up to a few MiB each, so the entries
// that hold them are capped together: past `maxImageChars` the least recently
// shown ones are dropped, and fetched again when a card for them is shown.
import { createStore } from '../platform/store.js';

export const maxPreviewImageChars = 32 * 1024 * 1024;

function hasContent(preview) {
  return !!(preview && (preview.title || preview.description || preview.imageDataUrl));
}

const imageChars = (entry) => (typeof entry?.data?.imageDataUrl === 'string' ? entry.data.imageDataUrl.length : 0);

export function createLinkPreviews({ commands, log, maxImageChars = maxPreviewImageChars }) {
  const notifier = createStore();
  const entries = new Map();
  const inFlight = new Set();
  // URLs of entries with an image, least recently shown first.
  const shown = new Map();
  let heldChars = 0;

  function drop(url) {
    heldChars -= imageChars(entries.get(url));
    entries.delete(url);
    shown.delete(url);
  }

  function markShown(url) {
    if (!shown.has(url)) return;
    shown.delete(url);
    shown.set(url, true);
  }

  function keep(url, entry) {
    entries.set(url, entry);
    const chars = imageChars(entry);
    if (!chars) return;
    heldChars += chars;
    shown.set(url, true);
    for (const oldest of shown.keys()) {
      if (heldChars <= maxImageChars || oldest === url) break;
      drop(oldest);
    }
  }

  async function requestLinkPreview(url) {
    if (entries.has(url) || inFlight.has(url)) return;
    inFlight.add(url);
    entries.set(url, { loading: true });
    notifier.notify();
    let entry;
    try {
      const preview = await commands.fetchLinkPreview({ url });
      entry = hasContent(preview) ? { data: preview } : { error: true };
    } catch (err) {
      log.app.debug('link preview failed', url, err);
      entry = { error: true };
    }
    keep(url, entry);
    inFlight.delete(url);
    notifier.notify();
  }

  return {
    getLinkPreview: (url) => entries.get(url),
    requestLinkPreview,
    // A card shows the entry's data: it becomes the most recently shown.
    markShown,
    heldImageChars: () => heldChars,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
