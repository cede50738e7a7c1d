import { describe, expect, it } from 'vitest';
import { isWebAddress, parseInline, splitCodeFences } from './markup.js';

const t = (text) => ({ kind: 'text', text });
const link = (text, target = text) => ({ kind: 'link', text, target });

describe('parseInline', () => {
  it.each([
    ['', []],
    ['plain words', [t('plain words')]],
    [
      'a **bold** b *it* c `code`',
      [t('a '), { kind: 'bold', text: 'bold' }, t(' b '), { kind: 'italic', text: 'it' }, t(' c '), { kind: 'code', text: 'code' }],
    ],
    ['~~gone~~ now', [{ kind: 'strike', text: 'gone' }, t(' now')]],
    ['see https://example.org/x.', [t('see '), link('https://example.org/x'), t('.')]],
    ['(http://a.b/c?q=1)!', [t('('), link('http://a.b/c?q=1'), t(')!')]],
    ['go to "https://a.b"<x>', [t('go to "'), link('https://a.b'), t('"<x>')]],
    ['[docs](https://example.org/d) here', [link('docs', 'https://example.org/d'), t(' here')]],
    // a label may hold "[" but never "]"; the earliest opener wins
    ['[[a](http://x)', [link('[a', 'http://x')]],
    ['[x](javascript:alert(1))', [t('[x](javascript:alert(1))')]],
    ['[x](ftp://host/file)', [t('[x](ftp://host/file)')]],
    ['[x](JAVASCRIPT:http://evil)', [t('[x](JAVASCRIPT:'), link('http://evil'), t(')')]],
    ['[](http://x)', [t('[]('), link('http://x'), t(')')]],
    ['[a](http://)', [t('[a](http://)')]],
    ['http:// alone', [t('http:// alone')]],
    ['snake_case_words stay', [t('snake_case_words stay')]],
    ['_lead_ word', [{ kind: 'italic', text: 'lead' }, t(' word')]],
    ['a _b c_ d', [t('a '), { kind: 'italic', text: 'b c' }, t(' d')]],
    ['x_y_ z', [t('x_y_ z')]],
    ['größ_wert_', [t('größ_wert_')]],
    ['_ not_ italic', [t('_ not_ italic')]],
    ['_a_b', [t('_a_b')]],
    // the first form in the list wins at one position; content is never nested
    ['**a *b* c**', [{ kind: 'bold', text: 'a *b* c' }]],
    ['***x***', [{ kind: 'bold', text: '*x' }, t('*')]],
    ['**open only', [t('**open only')]],
    ['**a*', [{ kind: 'italic', text: '*a' }]],
    ['`**not bold**`', [{ kind: 'code', text: '**not bold**' }]],
    ['``', [t('``')]],
    ['<b>html</b> & <script>x()</script>', [t('<b>html</b> & <script>x()</script>')]],
  ])('%j', (line, want) => {
    expect(parseInline(line)).toEqual(want);
  });

  it('leaves long lines of openers without closers as one text', () => {
    for (const unit of ['[', '[a](', '_a', 'x_a']) {
      const line = unit.repeat(Math.ceil(35000 / unit.length));
      expect(parseInline(line)).toEqual([t(line)]);
    }
  });
});

// The forms written as one alternation, the slow way: the scanner must cut
// every line exactly as this does.
const FORMS =
  /\*\*(.+?)\*\*|`(.+?)`|~~(.+?)~~|\[([^\]]+)\]\((https?:\/\/[^)]+)\)|(https?:\/\/[^\s<>)"]+)|\*(.+?)\*|_([^\s_](?:.*?[^\s_])?)_(?![\p{L}\p{N}_])/gu;

function referenceTokens(line) {
  const out = [];
  const text = (s) => {
    if (!s) return;
    if (out.length && out[out.length - 1].kind === 'text') out[out.length - 1].text += s;
    else out.push({ kind: 'text', text: s });
  };
  let last = 0;
  for (const m of line.matchAll(FORMS)) {
    text(line.slice(last, m.index));
    last = m.index + m[0].length;
    if (m[1] !== undefined) out.push({ kind: 'bold', text: m[1] });
    else if (m[2] !== undefined) out.push({ kind: 'code', text: m[2] });
    else if (m[3] !== undefined) out.push({ kind: 'strike', text: m[3] });
    else if (m[4] !== undefined) out.push(link(m[4], m[5]));
    else if (m[6] !== undefined) {
      const address = m[6].replace(/[.,;:!?)]+$/, '');
      if (/^https?:\/\/$/.test(address)) text(m[6]);
      else {
        out.push(link(address));
        text(m[6].slice(address.length));
      }
    } else if (m[7] !== undefined) out.push({ kind: 'italic', text: m[7] });
    else if (m.index > 0 && /[\p{L}\p{N}_]/u.test(line[m.index - 1])) text(m[0]);
    else out.push({ kind: 'italic', text: m[8] });
  }
  text(line.slice(last));
  return out;
}

describe('parseInline against the plain regular expression', () => {
  it('cuts random short lines the same way', () => {
    const pieces = ['*', '**', '_', '`', '~', '~~', '[', ']', '](', '(', ')', 'a', 'b', 'é', '1', ' ', '.', '"', '<', 'http://', 'https://'];
    let seed = 7;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    for (let round = 0; round < 5000; round++) {
      let line = '';
      const length = 1 + Math.floor(random() * 12);
      for (let k = 0; k < length; k++) line += pieces[Math.floor(random() * pieces.length)];
      expect(parseInline(line), line).toEqual(referenceTokens(line));
    }
  });
});

describe('isWebAddress', () => {
  it.each([
    ['https://a', true],
    ['HTTP://A', true],
    ['javascript:alert(1)', false],
    ['data:text/html,x', false],
    [' https://a', false],
  ])('%s -> %s', (target, want) => {
    expect(isWebAddress(target)).toBe(want);
  });
});

describe('splitCodeFences', () => {
  it.each([
    ['no fences', [t('no fences')]],
    ['```js\nconsole.log(1)\n```', [{ kind: 'code', lang: 'js', code: 'console.log(1)\n' }]],
    ['before\n```\ncode\n```\nafter', [t('before\n'), { kind: 'code', lang: '', code: 'code\n' }, t('\nafter')]],
    ['x ```py\nopen to the end\nstill code', [t('x '), { kind: 'code', lang: 'py', code: 'open to the end\nstill code' }]],
    ['```js```', [{ kind: 'code', lang: 'js', code: '' }]],
    ['```a```b```c_1\nz```', [{ kind: 'code', lang: 'a', code: '' }, t('b'), { kind: 'code', lang: 'c_1', code: 'z' }]],
    ['```<img src=x onerror=alert(1)>```', [{ kind: 'code', lang: '', code: '<img src=x onerror=alert(1)>' }]],
  ])('%j', (body, want) => {
    expect(splitCodeFences(body)).toEqual(want);
  });
});
