// A search snippet for display: every angle-bracket tag goes except "<mark>"
// and "</mark>", and the text between those is the highlighted match. The
// result is text only.
export function snippetParts(snippet) {
  const text = String(snippet ?? '');
  const parts = [];
  let plain = '';
  let marked = false;
  const cut = () => {
    if (plain) parts.push({ text: plain, mark: marked });
    plain = '';
  };
  let i = 0;
  while (i < text.length) {
    const open = text.indexOf('<', i);
    if (open === -1) {
      plain += text.slice(i);
      break;
    }
    plain += text.slice(i, open);
    // a tag is "<", one or more characters other than "<" and ">", then ">"
    let close = open + 1;
    while (close < text.length && text[close] !== '>' && text[close] !== '<') close++;
    if (close >= text.length || text[close] === '<' || close === open + 1) {
      plain += '<';
      i = open + 1;
      continue;
    }
    const tag = text.slice(open + 1, close);
    if (tag === 'mark' || tag === '/mark') {
      cut();
      marked = tag === 'mark';
    }
    i = close + 1;
  }
  cut();
  return parts;
}
