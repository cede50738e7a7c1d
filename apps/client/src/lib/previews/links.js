// The links of a message body that get a preview card or a video player.
// Both scanners differ on purpose from the bare-address rule of the message
// renderer: an apostrophe ends a preview address, and a closing bracket is
// trimmed from its end.
import { videoService } from '../platform/video-service.js';

export const maxPreviewsPerMessage = 4;

const previewAddress = /https?:\/\/[^\s<>)"']+/g;
const trailing = '.,;:!?)]';

const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Video links: "http" or "https", "://", optionally "www." or "m.", then the
// main domain with /watch? (any number of query parameters, each without
// white space or "&" and ended by "&", then v=), /shorts/, /embed/, /v/ or
// /live/, or the short-link domain and "/"; then an id of exactly 11
// characters not followed by a twelfth. Case-sensitive, as the domains are
// written. As one regular expression, every /watch? start would rescan its
// parameters to the next blank, which a body of many such starts makes
// quadratic; the parameters are resolved below in one pass per word instead.
const videoStart =
  'https?:\\/\\/(?:www\\.|m\\.)?' +
  `(?:${literal(videoService.mainDomain)}\\/(watch\\?|shorts\\/|embed\\/|v\\/|live\\/)` +
  `|${literal(videoService.shortDomain)}\\/)`;
const idLength = 11;

function isIdCode(c) {
  return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c === 45;
}

// An id at i: 11 id characters, and no twelfth.
function idAt(text, i) {
  for (let k = 0; k < idLength; k += 1) if (!isIdCode(text.charCodeAt(i + k))) return false;
  return !isIdCode(text.charCodeAt(i + idLength));
}

// Resolves the query parameters of /watch? links in one pass per word: the
// greedy parameter run settles on the word's last "&v=" id at or after the
// query, else on "v=" right at the query. The starts come in increasing
// order, so the word end and its last "&v=" id are found once per word.
function watchIds(text) {
  const blank = /\s/g;
  let wordFrom = -1;
  let wordEnd = -1;
  let lastV = -1;
  return (q) => {
    if (q < wordFrom || q > wordEnd) {
      blank.lastIndex = q;
      wordEnd = blank.exec(text)?.index ?? text.length;
      wordFrom = q;
      lastV = -1;
      for (let amp = text.lastIndexOf('&', wordEnd - 1); amp >= q; amp = text.lastIndexOf('&', amp - 1)) {
        if (text.startsWith('v=', amp + 1) && idAt(text, amp + 3)) {
          lastV = amp + 1;
          break;
        }
      }
    }
    if (lastV > q) return lastV + 2;
    return text.startsWith('v=', q) && idAt(text, q + 2) ? q + 2 : -1;
  };
}

// The URL's host name without a leading "www.", or the text unchanged when it
// is not a URL. User information before an "@" is not the host.
export function hostOf(url) {
  try {
    return new URL(url).hostname.replace(/^www\./, '');
  } catch {
    return url;
  }
}

// The distinct video ids of the text, in order of first appearance.
export function extractYouTubeIds(text) {
  const body = String(text ?? '');
  const ids = new Set();
  const watchIdAt = watchIds(body);
  const starts = new RegExp(videoStart, 'g');
  for (let m = starts.exec(body); m; m = starts.exec(body)) {
    const after = m.index + m[0].length;
    const at = m[1] === 'watch?' ? watchIdAt(after) : idAt(body, after) ? after : -1;
    if (at < 0) {
      // As a regular expression would: try again one character on.
      starts.lastIndex = m.index + 1;
      continue;
    }
    ids.add(body.slice(at, at + idLength));
    starts.lastIndex = at + idLength;
  }
  return [...ids];
}

// Whether the message row needs to look for video links at all.
export function mayNameVideos(text) {
  return String(text ?? '').includes(videoService.linkHint);
}

// Up to 4 distinct web addresses in text order, without trailing punctuation
// and without video links (those get a player instead).
export function extractPreviewUrls(text) {
  const urls = [];
  for (const [match] of String(text ?? '').matchAll(previewAddress)) {
    let end = match.length;
    while (end > 0 && trailing.includes(match[end - 1])) end -= 1;
    const url = match.slice(0, end);
    if (!url || urls.includes(url) || extractYouTubeIds(url).length > 0) continue;
    urls.push(url);
    if (urls.length === maxPreviewsPerMessage) break;
  }
  return urls;
}
