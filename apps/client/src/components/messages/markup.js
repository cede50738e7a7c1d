// The small markdown dialect of message bodies: fenced code blocks, and on
// each line bold, code, strike, links, bare addresses and italic. Bodies come
// from peers, so both functions are plain scanners that only cut the text into
// parts; nothing here builds markup.
//
// parseInline must stay linear in the length of the line: a received line of
// 35,000 "[" makes a combined regular expression retry its closing search
// from every opener. Each form's closer is found through a forward-only
// finder instead, so every closer search resumes where the last one stopped.

// Finds the first occurrence of `needle` at or after q, for queries that
// mostly grow: the last answer is reused while it still lies at or after q,
// and a miss stays a miss for every later query.
function forwardFinder(text, needle) {
  let from = Infinity;
  let found = -1;
  return (q) => {
    if (q < from || (found !== -1 && found < q)) {
      from = q;
      found = text.indexOf(needle, q);
    }
    return found;
  };
}

const WORD_CHAR = /[\p{L}\p{N}_]/u;
const SPACE = /\s/;
const TRAILING_PUNCTUATION = '.,;:!?)';
const ADDRESS_STOP = '<>)"';

function isWordAt(text, i) {
  if (i < 0 || i >= text.length) return false;
  return WORD_CHAR.test(String.fromCodePoint(text.codePointAt(i)));
}

function isWordBefore(text, i) {
  const low = text.charCodeAt(i - 1);
  // the character before may be the second half of a surrogate pair
  if (low >= 0xdc00 && low <= 0xdfff && i >= 2) return isWordAt(text, i - 2);
  return isWordAt(text, i - 1);
}

// An underscore at k can close an underscore italic: a character other than
// a blank or "_" before it, and no letter, digit or "_" after it.
function closesUnderscore(text, k) {
  const before = text[k - 1];
  return before !== undefined && before !== '_' && !SPACE.test(before) && !isWordAt(text, k + 1);
}

function underscoreFinder(text) {
  let from = Infinity;
  let found = -1;
  return (q) => {
    if (q < from || (found !== -1 && found < q)) {
      from = q;
      found = -1;
      for (let k = text.indexOf('_', q); k !== -1; k = text.indexOf('_', k + 1)) {
        if (closesUnderscore(text, k)) {
          found = k;
          break;
        }
      }
    }
    return found;
  };
}

function schemeLength(text, at) {
  if (text.startsWith('https://', at)) return 8;
  if (text.startsWith('http://', at)) return 7;
  return 0;
}

// Tokens of one line (no line feeds): {kind: "text"|"bold"|"italic"|"code"|
// "strike", text} and {kind: "link", text, target}. At each position the
// forms are tried in this order: bold, code, strike, link, bare address,
// italic, underscore italic; the earliest position wins.
export function parseInline(line) {
  const text = String(line ?? '');
  const n = text.length;
  const nextDoubleStar = forwardFinder(text, '**');
  const nextStar = forwardFinder(text, '*');
  const nextTick = forwardFinder(text, '`');
  const nextDoubleTilde = forwardFinder(text, '~~');
  const nextBracketClose = forwardFinder(text, ']');
  const nextParenClose = forwardFinder(text, ')');
  const nextUnderscoreClose = underscoreFinder(text);

  const between = (kind, i, open, close, closeLength) => ({
    kind,
    text: text.slice(i + open, close),
    end: close + closeLength,
  });

  function matchAt(i) {
    switch (text.charCodeAt(i)) {
      case 42: {
        // "*"
        if (text.charCodeAt(i + 1) === 42) {
          const j = nextDoubleStar(i + 3);
          if (j !== -1) return between('bold', i, 2, j, 2);
        }
        const j = nextStar(i + 2);
        return j === -1 ? null : between('italic', i, 1, j, 1);
      }
      case 96: {
        // "`"
        const j = nextTick(i + 2);
        return j === -1 ? null : between('code', i, 1, j, 1);
      }
      case 126: {
        // "~"
        if (text.charCodeAt(i + 1) !== 126) return null;
        const j = nextDoubleTilde(i + 3);
        return j === -1 ? null : between('strike', i, 2, j, 2);
      }
      case 91: {
        // "[": the label holds no "]", so only the first "]" can end it
        const j = nextBracketClose(i + 1);
        if (j < i + 2 || text.charCodeAt(j + 1) !== 40) return null;
        const scheme = schemeLength(text, j + 2);
        if (!scheme) return null;
        const k = nextParenClose(j + 2 + scheme);
        if (k === -1 || k === j + 2 + scheme) return null;
        return { kind: 'link', text: text.slice(i + 1, j), target: text.slice(j + 2, k), end: k + 1 };
      }
      case 104: {
        // "h": a bare address
        const scheme = schemeLength(text, i);
        if (!scheme) return null;
        let e = i + scheme;
        while (e < n && !SPACE.test(text[e]) && !ADDRESS_STOP.includes(text[e])) e++;
        while (e > i + scheme && TRAILING_PUNCTUATION.includes(text[e - 1])) e--;
        if (e === i + scheme) return null; // a scheme alone names nothing
        const address = text.slice(i, e);
        return { kind: 'link', text: address, target: address, end: e };
      }
      case 95: {
        // "_"
        const first = text[i + 1];
        if (first === undefined || first === '_' || SPACE.test(first)) return null;
        const q = nextUnderscoreClose(i + 2);
        if (q === -1) return null;
        // inside a word (snake_case) the whole match stays plain text
        if (i > 0 && isWordBefore(text, i)) return { kind: null, end: q + 1 };
        return between('italic', i, 1, q, 1);
      }
      default:
        return null;
    }
  }

  const tokens = [];
  let plainFrom = 0;
  let i = 0;
  while (i < n) {
    const m = matchAt(i);
    if (!m) {
      i++;
      continue;
    }
    if (m.kind) {
      if (i > plainFrom) tokens.push({ kind: 'text', text: text.slice(plainFrom, i) });
      tokens.push(m.kind === 'link' ? { kind: 'link', text: m.text, target: m.target } : { kind: m.kind, text: m.text });
      plainFrom = m.end;
    }
    i = m.end;
  }
  if (n > plainFrom) tokens.push({ kind: 'text', text: text.slice(plainFrom) });
  return tokens;
}

// Only web addresses become anchors; anything else a peer names stays text.
export function isWebAddress(target) {
  return /^https?:\/\//i.test(String(target ?? ''));
}

function isLanguageChar(code) {
  return (
    (code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code === 95
  );
}

// Body parts: {kind: "text", text} and {kind: "code", lang, code}. A fence is
// "```", a language of letters, digits and "_" (may be empty), an optional
// line feed, then everything up to the next "```" or the end of the body.
export function splitCodeFences(body) {
  const text = String(body ?? '');
  const n = text.length;
  const parts = [];
  let pos = 0;
  for (;;) {
    const open = text.indexOf('```', pos);
    if (open === -1) break;
    let k = open + 3;
    while (k < n && isLanguageChar(text.charCodeAt(k))) k++;
    const lang = text.slice(open + 3, k);
    if (text[k] === '\n') k++;
    const close = text.indexOf('```', k);
    if (open > pos) parts.push({ kind: 'text', text: text.slice(pos, open) });
    parts.push({ kind: 'code', lang, code: text.slice(k, close === -1 ? n : close) });
    pos = close === -1 ? n : close + 3;
  }
  if (pos < n) parts.push({ kind: 'text', text: text.slice(pos) });
  return parts;
}
