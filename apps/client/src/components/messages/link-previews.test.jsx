// Preview cards and video players under messages: nothing is fetched or
// framed before a click or the remote-content setting, one fetch per URL, and
// the card draws only what the native fetch inlined.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { MessageRow } from './MessageRow.jsx';
import { LinkPreviewCard } from './LinkPreviewCard.jsx';
import { YouTubeEmbed } from './YouTubeEmbed.jsx';
import { fakeSession, renderScreen } from '../../testing/screens.jsx';
import { maxPreviewImageChars } from '../../lib/previews/link-previews.js';

afterEach(cleanup);

// happy-dom loads no frame, and says so on the standard error of the test
// process for every player.
beforeEach(() => {
  const write = process.stderr.write.bind(process.stderr);
  vi.spyOn(process.stderr, 'write').mockImplementation((chunk, ...rest) =>
    String(chunk).includes('Iframe page loading is disabled') ? true : write(chunk, ...rest),
  );
});

const PEER = 'ab'.repeat(32);
const ME = 'cd'.repeat(32);
const noop = () => {};
const callbacks = Object.fromEntries(
  ['onStartEdit', 'onCancelEdit', 'onChangeEdit', 'onSaveEdit', 'onReply', 'onToggleDeleteMenu', 'onDeleteForMe', 'onDeleteForEveryone', 'onRetry', 'onToggleEmoji', 'onReact'].map((n) => [n, noop]),
);

function Rows({ bodies }) {
  return bodies.map((body, i) => (
    <MessageRow
      key={i}
      msg={{ id: `m${i}`, senderPeerId: PEER, senderName: 'bob', recipientPeerId: ME, body, timestamp: 0, messageType: 'text' }}
      isOwn={false}
      senderDisplayName="bob"
      localPeerId={ME}
      {...callbacks}
    />
  ));
}

const preview = (over = {}) => ({ url: 'https://a.test/x', title: 'A title', description: 'About it', imageDataUrl: null, siteName: 'A site', ...over });

// A session whose fetch_link_preview answers from `answers` (a value, or a
// function of the URL); every call lands in `calls`.
function previewSession(answers = () => preview()) {
  const session = fakeSession({
    answer: (name, args) => {
      if (name !== 'fetch_link_preview') return null;
      return typeof answers === 'function' ? answers(args.url) : answers;
    },
  });
  const fetched = () => session.calls.filter(([name]) => name === 'fetch_link_preview').map(([, args]) => args.url);
  return { session, fetched };
}

const settle = () => act(async () => {});
const showButtons = () => screen.queryAllByRole('button', { name: /^Show link preview/ });
const players = () => document.querySelectorAll('iframe');
const placeholders = () => screen.queryAllByRole('button', { name: /^Load YouTube video player/ });

function hover(el) {
  fireEvent.pointerEnter(el, { pointerType: 'mouse' });
  fireEvent.mouseEnter(el);
  fireEvent.mouseMove(el);
}

describe('link previews under messages', () => {
  it('fetch nothing until a click; a revealed card shows alone, and another card of its URL shows the cache once revealed', async () => {
    const { session, fetched } = previewSession((url) => preview({ url, title: `title of ${url}` }));
    renderScreen(<Rows bodies={['see https://a.test/x and https://b.test/y', 'again https://a.test/x']} />, { session });
    await settle();
    expect(showButtons().map((b) => b.getAttribute('aria-label'))).toEqual([
      'Show link preview (fetches a.test)',
      'Show link preview (fetches b.test)',
      'Show link preview (fetches a.test)',
    ]);
    expect(fetched()).toEqual([]);

    fireEvent.click(showButtons()[0]);
    await settle();
    expect(fetched()).toEqual(['https://a.test/x']);
    expect(screen.getAllByText('title of https://a.test/x')).toHaveLength(1);
    expect(showButtons()).toHaveLength(2);

    fireEvent.click(showButtons()[1]); // the second message's card of the same URL
    await settle();
    expect(screen.getAllByText('title of https://a.test/x')).toHaveLength(2);
    expect(fetched()).toEqual(['https://a.test/x']);
  });

  it('a revealed card says it is loading until the fetch answers, then that it failed', async () => {
    let fail;
    const { session } = previewSession(() => new Promise((_, reject) => (fail = reject)));
    renderScreen(<Rows bodies={['see https://a.test/x']} />, { session });
    fireEvent.click(showButtons()[0]);
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Loading preview of a.test…');
    await act(async () => fail('timed out'));
    expect(screen.getByRole('status').textContent).toBe('Preview of a.test could not be loaded');
    expect(showButtons()).toHaveLength(0);
  });

  it('two cards of one URL make one call when the setting allows them', async () => {
    const { session, fetched } = previewSession();
    session.remoteContent.setRemoteContentAllowed(true);
    renderScreen(<Rows bodies={['https://a.test/x', 'https://a.test/x.']} />, { session });
    await settle();
    expect(fetched()).toEqual(['https://a.test/x']);
    expect(screen.getAllByText('A title')).toHaveLength(2);
  });

  it('turning the setting off returns what only it allowed to the placeholders and keeps what was clicked', async () => {
    const { session, fetched } = previewSession((url) => preview({ url, title: `title of ${url}` }));
    renderScreen(
      <Rows bodies={['https://a.test/x https://b.test/y https://youtu.be/dQw4w9WgXcQ https://www.youtube.com/watch?v=aBcD_-12345']} />,
      { session },
    );
    await settle();
    expect([showButtons().length, placeholders().length, players().length]).toEqual([2, 2, 0]);
    fireEvent.click(showButtons()[0]);
    fireEvent.click(placeholders()[1]);
    await settle();
    expect([showButtons().length, placeholders().length, players().length]).toEqual([1, 1, 1]);

    act(() => session.remoteContent.setRemoteContentAllowed(true));
    await settle();
    expect([showButtons().length, placeholders().length, players().length]).toEqual([0, 0, 2]);
    expect(fetched()).toEqual(['https://a.test/x', 'https://b.test/y']);

    act(() => session.remoteContent.setRemoteContentAllowed(false));
    await settle();
    expect(showButtons().map((b) => b.getAttribute('aria-label'))).toEqual(['Show link preview (fetches b.test)']);
    expect(screen.getByText('title of https://a.test/x')).toBeTruthy();
    expect([...players()].map((f) => f.src)).toEqual(['https://www.youtube-nocookie.com/embed/aBcD_-12345?rel=0']);
    expect(placeholders()).toHaveLength(1);
    expect(fetched()).toHaveLength(2);
  });

  it('a preview with only a site name, or a failed one, says it could not be loaded and is not fetched again', async () => {
    const { session, fetched } = previewSession((url) => {
      if (url.includes('fail')) throw 'blocked address';
      return preview({ url, title: null, description: '', imageDataUrl: null, siteName: 'Only a site' });
    });
    session.remoteContent.setRemoteContentAllowed(true);
    const view = renderScreen(<Rows bodies={['https://a.test/empty https://a.test/fail']} />, { session });
    await settle();
    const row = document.getElementById('msg-m0');
    // Only the body's own two links.
    expect([...row.querySelectorAll('a')].map((a) => a.textContent)).toEqual(['https://a.test/empty', 'https://a.test/fail']);
    expect(row.querySelectorAll('img, button[aria-label^="Show"]')).toHaveLength(0);
    expect(row.textContent).not.toContain('Only a site');
    expect(within(row).getAllByRole('status').map((el) => el.textContent)).toEqual([
      'Preview of a.test could not be loaded',
      'Preview of a.test could not be loaded',
    ]);
    expect(session.linkPreviews.getLinkPreview('https://a.test/empty')).toEqual({ error: true });
    const failures = session.log.lines.filter((l) => l[2] === 'link preview failed');
    expect(failures).toEqual([['debug', '[app]', 'link preview failed', 'https://a.test/fail', 'blocked address']]);

    view.unmount();
    renderScreen(<Rows bodies={['https://a.test/fail https://a.test/empty']} />, { session });
    await settle();
    expect(fetched()).toEqual(['https://a.test/empty', 'https://a.test/fail']);
  });

  it.each([
    ['everything', preview({ imageDataUrl: 'data:image/png;base64,AAAA' }), { image: 'data:image/png;base64,AAAA', texts: ['A title', 'About it', 'A site'] }],
    ['no image, no site name', preview({ siteName: null }), { image: null, texts: ['A title', 'About it', 'a.test'] }],
    ['an empty site name', preview({ title: null, siteName: '' }), { image: null, texts: ['About it', 'a.test'] }],
    ['an image that is an address', preview({ imageDataUrl: 'https://a.test/img.png' }), { image: null, texts: ['A title', 'About it', 'A site'] }],
  ])('a card with %s', async (_, answer, { image, texts }) => {
    const { session } = previewSession(answer);
    session.remoteContent.setRemoteContentAllowed(true);
    renderScreen(<LinkPreviewCard url="https://www.a.test/x" />, { session });
    await settle();
    const link = screen.getByRole('link');
    expect([link.getAttribute('href'), link.target, link.rel]).toEqual(['https://www.a.test/x', '_blank', 'noopener noreferrer']);
    expect(link.querySelector('img')?.getAttribute('src') ?? null).toBe(image);
    if (image) expect(link.querySelector('img').getAttribute('alt')).toBe('');
    expect([...link.querySelectorAll('span span')].map((s) => s.textContent)).toEqual(texts);
  });

  it('names the host it would fetch in its label and tooltip', async () => {
    const { session } = previewSession();
    renderScreen(<LinkPreviewCard url="https://www.a.test/x" />, { session });
    const button = screen.getByRole('button', { name: 'Show link preview (fetches a.test)' });
    expect(button.textContent).toBe('Show preview');
    expect(button.querySelector('svg').classList.contains('size-3')).toBe(true);
    hover(button);
    expect(await screen.findByText('Show a preview of this link — fetches a.test', {}, { timeout: 2000 })).toBeTruthy();
  });
});

describe('YouTubeEmbed', () => {
  it('is a placeholder naming the embed host until clicked, then the privacy-enhanced player', async () => {
    const { session } = previewSession();
    renderScreen(<YouTubeEmbed videoId="dQw4w9WgXcQ" />, { session });
    const button = screen.getByRole('button', { name: 'Load YouTube video player (loads www.youtube-nocookie.com)' });
    expect(button.textContent).toBe('YouTube video — click to load');
    expect(button.className).toContain('aspect-video');
    hover(button);
    expect(await screen.findByText('Load the video player — loads www.youtube-nocookie.com', {}, { timeout: 2000 })).toBeTruthy();
    expect(players()).toHaveLength(0);

    fireEvent.click(button);
    const [frame] = players();
    expect(frame.getAttribute('src')).toBe('https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?rel=0');
    expect(frame.title).toBe('YouTube video player');
    expect(frame.getAttribute('allow')).toBe('accelerometer; clipboard-write; encrypted-media; gyroscope; picture-in-picture; web-share');
    expect(frame.hasAttribute('allowfullscreen')).toBe(true);
    expect(frame.parentElement.className).toContain('aspect-video');
    expect(placeholders()).toHaveLength(0);
  });

  it('looks for video links only when the text names the video domains', async () => {
    const { session } = previewSession();
    renderScreen(<Rows bodies={['https://youtu.be/dQw4w9WgXcQ', 'plain https://a.test/watch?v=dQw4w9WgXcQ']} />, { session });
    expect(document.getElementById('msg-m0').querySelectorAll('button[aria-label^="Load YouTube"]')).toHaveLength(1);
    expect(document.getElementById('msg-m1').querySelectorAll('button[aria-label^="Load YouTube"]')).toHaveLength(0);
  });
});

describe('the inlined images held', () => {
  // 40 MiB of images: more than the usual limit on a loaded machine.
  it('stay within 32 MiB: the least recently shown are dropped and fetched again when shown', async () => {
    const image = `data:image/png;base64,${'A'.repeat(1024 * 1024)}`;
    const { session, fetched } = previewSession((url) => preview({ url, imageDataUrl: image }));
    session.remoteContent.setRemoteContentAllowed(true);
    const urls = Array.from({ length: 40 }, (_, i) => `https://a.test/${i}`);
    const view = renderScreen(<Rows bodies={urls} />, { session });
    await settle();
    expect(fetched()).toHaveLength(40);
    expect(session.linkPreviews.heldImageChars()).toBeLessThanOrEqual(maxPreviewImageChars);
    const dropped = urls.filter((url) => !session.linkPreviews.getLinkPreview(url));
    expect(dropped.length).toBeGreaterThan(0);

    view.unmount();
    renderScreen(<LinkPreviewCard url={dropped[0]} />, { session });
    await settle();
    expect(fetched().filter((url) => url === dropped[0])).toHaveLength(2);
    expect(document.querySelector('img').getAttribute('src')).toBe(image);
    expect(session.linkPreviews.heldImageChars()).toBeLessThanOrEqual(maxPreviewImageChars);
  }, 120000);
});
