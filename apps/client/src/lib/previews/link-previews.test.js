import { describe, expect, it } from 'vitest';
import { fakeCommands, recordingLog } from '../../testing/fakes.js';
import { createLinkPreviews } from './link-previews.js';

describe('link-preview cache', () => {
  it('drops the least recently shown images past its cap, and fetches a dropped one again', async () => {
    const image = (n) => `data:image/png;base64,${'A'.repeat(n)}`;
    const sizes = { a: 100, b: 100, c: 100, text: 0 };
    const fake = fakeCommands({
      fetchLinkPreview: ({ url }) => ({ url, title: url, description: null, imageDataUrl: sizes[url] ? image(sizes[url]) : null, siteName: null }),
    });
    const cap = 2 * image(100).length;
    const previews = createLinkPreviews({ commands: fake.commands, log: recordingLog(), maxImageChars: cap });
    await previews.requestLinkPreview('a');
    await previews.requestLinkPreview('text');
    await previews.requestLinkPreview('b');
    previews.markShown('a');
    await previews.requestLinkPreview('c');
    const held = () => ['a', 'b', 'c', 'text'].filter((u) => previews.getLinkPreview(u));
    expect(held()).toEqual(['a', 'c', 'text']);
    expect(previews.heldImageChars()).toBe(cap);

    await previews.requestLinkPreview('b');
    expect(held()).toEqual(['b', 'c', 'text']);
    expect(fake.callsOf('fetchLinkPreview').map((a) => a.url)).toEqual(['a', 'text', 'b', 'c', 'b']);
  });
});
