// parseInline on received lines of 35,000 characters: openers that never
// close (each one would send a backtracking matcher to the end of the line)
// beside a plain line of words. Median of several runs after a warm-up.
// Goal: every hostile line within 10x of the plain one.
import { parseInline } from '../apps/client/src/components/messages/markup.js';
import { LENGTH, hostileLines as hostile, plainLine as plain } from './inline-lines.js';

const RUNS = 15;

function median(fn) {
  for (let i = 0; i < 3; i++) fn();
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const t = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[RUNS >> 1];
}

// The forms as one alternation, for scale: what the scanner replaces.
const naive =
  /\*\*(.+?)\*\*|`(.+?)`|~~(.+?)~~|\[([^\]]+)\]\((https?:\/\/[^)]+)\)|(https?:\/\/[^\s<>)"]+)|\*(.+?)\*|_([^\s_](?:.*?[^\s_])?)_(?![\p{L}\p{N}_])/gu;

const base = median(() => parseInline(plain));
console.log(`bench/parse-inline: ${LENGTH}-character lines, median of ${RUNS}`);
console.log(`  plain line                 ${base.toFixed(2).padStart(8)} ms`);
let worst = 0;
for (const [name, text] of Object.entries(hostile)) {
  const ms = median(() => parseInline(text));
  worst = Math.max(worst, ms / base);
  console.log(`  ${name.padEnd(26)} ${ms.toFixed(2).padStart(8)} ms   ${(ms / base).toFixed(2)}x plain`);
}
const t = process.hrtime.bigint();
[...hostile['"["'].matchAll(naive)];
const naiveMs = Number(process.hrtime.bigint() - t) / 1e6;
console.log(`  one alternation on "["     ${naiveMs.toFixed(2).padStart(8)} ms   (single run, for scale)`);
console.log(`  ratio hostile/plain (worst): ${worst.toFixed(2)}x (goal: within 10x)`);
