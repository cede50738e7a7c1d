// The block structure of a Markdown text, one rule per line, the first that
// matches: code fences, headings, rules, quotes, lists, paragraphs. Inline
// content stays text here; the renderer draws it as a message body.

const blank = /^\s*$/;
const fence = /^\s*```[^\s`]*\s*$/;
const heading = /^(#{1,6})[ \t]+(.*\S.*)$/;
const rule = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const quote = /^\s*> ?(.*)$/;
const bullet = /^\s*[-*+][ \t]+(.*)$/;
const numbered = /^\s*\d+[.)][ \t]+(.*)$/;

function listKind(line) {
  if (bullet.test(line)) return 'bullet';
  if (numbered.test(line)) return 'numbered';
  return null;
}

function startsBlock(line) {
  return fence.test(line) || heading.test(line) || rule.test(line) || quote.test(line) || listKind(line) !== null;
}

/**
 * -> [{kind: 'code', text} | {kind: 'heading', level, text} | {kind: 'rule'}
 *     | {kind: 'quote', text} | {kind: 'list', ordered, items}
 *     | {kind: 'paragraph', text}]
 */
export function markdownBlocks(source) {
  const lines = String(source).replace(/\r\n?/g, '\n').split('\n');
  const blocks = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (blank.test(line)) {
      i += 1;
    } else if (fence.test(line)) {
      const body = [];
      for (i += 1; i < lines.length && !fence.test(lines[i]); i += 1) body.push(lines[i]);
      i += 1; // the closing fence, when there is one
      blocks.push({ kind: 'code', text: body.join('\n') });
    } else if (heading.test(line)) {
      const [, hashes, text] = line.match(heading);
      blocks.push({ kind: 'heading', level: hashes.length, text: text.trim() });
      i += 1;
    } else if (rule.test(line)) {
      blocks.push({ kind: 'rule' });
      i += 1;
    } else if (quote.test(line)) {
      const body = [];
      for (; i < lines.length && quote.test(lines[i]); i += 1) body.push(lines[i].match(quote)[1].trimEnd());
      blocks.push({ kind: 'quote', text: body.join('\n') });
    } else if (listKind(line)) {
      const kind = listKind(line);
      const pattern = kind === 'bullet' ? bullet : numbered;
      const items = [];
      // A rule line is never an item, even where it looks like one.
      for (; i < lines.length && !rule.test(lines[i]) && listKind(lines[i]) === kind; i += 1) items.push(lines[i].match(pattern)[1]);
      blocks.push({ kind: 'list', ordered: kind === 'numbered', items });
    } else {
      const body = [line];
      for (i += 1; i < lines.length && !blank.test(lines[i]) && !startsBlock(lines[i]); i += 1) body.push(lines[i]);
      blocks.push({ kind: 'paragraph', text: body.join('\n') });
    }
  }
  return blocks;
}
