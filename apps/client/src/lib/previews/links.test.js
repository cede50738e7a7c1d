import { describe, expect, it } from 'vitest';
import { extractPreviewUrls, extractYouTubeIds, hostOf } from './links.js';

const ID = 'dQw4w9WgXcQ';
const ID2 = 'aBcD_-12345';

describe('extractPreviewUrls', () => {
  it.each([
    ['six links give the first four in text order', 'a https://a.test/1 b http://b.test/2 https://c.test/3 https://d.test/4 https://e.test/5 https://f.test/6', ['https://a.test/1', 'http://b.test/2', 'https://c.test/3', 'https://d.test/4']],
    ['a repeated link gives one', 'https://a.test/x and again https://a.test/x, https://b.test', ['https://a.test/x', 'https://b.test']],
    ['trailing punctuation and brackets are trimmed', '(see https://a.test/p). [https://b.test/q] https://c.test/r?!', ['https://a.test/p', 'https://b.test/q', 'https://c.test/r']],
    ['an apostrophe, a quote or an angle bracket ends the address', "'https://a.test/it's' \"https://b.test/q\" <https://c.test/r>", ['https://a.test/it', 'https://b.test/q', 'https://c.test/r']],
    ['video links give no card', `https://www.youtube.com/watch?v=${ID} https://youtu.be/${ID2} https://a.test`, ['https://a.test']],
    ['the scheme is case-sensitive; bare hosts are no links', 'HTTPS://a.test www.b.test ftp://c.test', []],
    ['trimming can leave a repeat', 'https://a.test/x https://a.test/x.', ['https://a.test/x']],
  ])('%s', (_, text, urls) => {
    expect(extractPreviewUrls(text)).toEqual(urls);
  });
});

describe('extractYouTubeIds', () => {
  it.each([
    ['watch with parameters before v=', `https://www.youtube.com/watch?feature=share&t=1&v=${ID}`, [ID]],
    ['watch with v= first', `http://youtube.com/watch?v=${ID}&t=42`, [ID]],
    ['shorts, embed, v and live', `https://youtube.com/shorts/${ID} https://youtube.com/embed/${ID2} https://youtube.com/v/${ID.replace('d', 'e')} https://youtube.com/live/${ID.replace('d', 'f')}`, [ID, ID2, ID.replace('d', 'e'), ID.replace('d', 'f')]],
    ['the short-link form', `https://youtu.be/${ID}?si=x`, [ID]],
    ['"www." and "m."', `https://m.youtube.com/watch?v=${ID} https://www.youtu.be/${ID2}`, [ID, ID2]],
    ['a 12-character id is refused', `https://youtu.be/${ID}x https://youtube.com/watch?v=${ID}_`, []],
    ['a 10-character id is refused', `https://youtu.be/${ID.slice(1)}`, []],
    ['the domain in other case is not matched', `https://YouTube.com/watch?v=${ID} https://YOUTU.BE/${ID}`, []],
    ['other paths and hosts are not video links', `https://youtube.com/channel/${ID} https://notyoutube.com/watch?v=${ID} https://youtube.com.evil/watch?v=${ID}`, []],
    ['a repeat is counted once, in order of first appearance', `https://youtu.be/${ID2} https://youtu.be/${ID} https://www.youtube.com/watch?v=${ID2}`, [ID2, ID]],
    ['a parameter holding a blank ends the query', `https://youtube.com/watch?a=1 &v=${ID}`, []],
  ])('%s', (_, text, ids) => {
    expect(extractYouTubeIds(text)).toEqual(ids);
  });

  // The scanner resolves /watch? queries without rescanning them; it must
  // find exactly what the one regular expression of the rule finds.
  it('finds what the rule written as one regular expression finds', () => {
    const rule = /https?:\/\/(?:www\.|m\.)?(?:youtube\.com\/(?:watch\?(?:[^\s&]*&)*v=|shorts\/|embed\/|v\/|live\/)|youtu\.be\/)([A-Za-z0-9_-]{11})(?![A-Za-z0-9_-])/g;
    const pieces = ['https://', 'https://youtube.com/watch?', 'https://youtu.be/', 'www.', 'youtube.com/watch?', 'youtu.be/', 'v=', 'v=', '&', '&', 'a', ' ', ID, ID2, 'x'];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    for (let n = 0; n < 20000; n += 1) {
      const text = Array.from({ length: 1 + (next() % 10) }, () => pieces[next() % pieces.length]).join('');
      const expected = [...new Set([...text.matchAll(rule)].map((m) => m[1]))];
      expect(extractYouTubeIds(text), text).toEqual(expected);
    }
  });
});

describe('hostOf', () => {
  it.each([
    ['https://www.example.com/a?b', 'example.com'],
    ['http://sub.www.example.com', 'sub.www.example.com'],
    ['https://www.trusted.test@evil.test/x', 'evil.test'],
    ['https://user:pass@Host.Test:8443/', 'host.test'],
    ['not a url', 'not a url'],
    ['https://', 'https://'],
  ])('%s gives %s', (url, host) => {
    expect(hostOf(url)).toBe(host);
  });
});
