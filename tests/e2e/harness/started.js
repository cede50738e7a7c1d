// What the harness started in this test file's process: windows, nodes and
// helper programs. Whatever happens to the tests, the end of the file stops
// all of it (file-end.js), and a failure shows what each window and node
// printed last. The list is the process's own record of its children, as
// the process table is the kernel's: one per process, and nothing else
// keeps it.
import { readdirSync, readFileSync } from 'node:fs';

const started = [];

// Records something running: { what, key?, stop(), running(), lastLines?() }.
// `what` names it in reports, `stop()` ends it (and may be called again
// once it has ended), `running()` says whether its process still runs,
// `lastLines()` gives the lines it printed last. A new entry with the key
// of an entry whose process has ended takes its place (a window opened
// again on the same profile). Returns a function that takes the entry off
// the list: for a stop the test asked for.
export function keep(entry) {
  for (let i = started.length - 1; i >= 0; i -= 1) {
    if (entry.key !== undefined && started[i].key === entry.key && !started[i].running()) started.splice(i, 1);
  }
  started.push(entry);
  return () => {
    const at = started.indexOf(entry);
    if (at >= 0) started.splice(at, 1);
  };
}

// The last `limit` lines of a process's output and of what the harness
// hears of it, in the order they came, each marked with its source:
// add('err', chunk) takes a chunk of output, note('page', text) one line.
export function lineRecord(limit = 400) {
  const kept = [];
  const partial = {};
  const push = (line) => {
    kept.push(line);
    if (kept.length > limit) kept.splice(0, kept.length - limit);
  };
  return {
    add(source, chunk) {
      const text = (partial[source] ?? '') + chunk;
      const parts = text.split('\n');
      partial[source] = parts.pop();
      for (const line of parts) if (line.trim()) push(`${source}| ${line}`);
    },
    note(source, text) {
      for (const line of String(text).split('\n')) if (line.trim()) push(`${source}| ${line}`);
    },
    lines: (n = limit) => [...kept, ...Object.entries(partial).filter(([, l]) => l.trim()).map(([s, l]) => `${s}| ${l}`)].slice(-n),
  };
}

// Prints to stderr, under `heading`, the last `count` lines of everything
// on the list that has lines. Synchronous, so that it can run as the
// process exits.
export function printLastLines(heading, { count = 60 } = {}) {
  const withLines = started.filter((e) => e.lastLines);
  const out = [`[e2e] ${heading}`];
  if (withLines.length === 0) out.push('[e2e] no window or node was running');
  for (const e of withLines) {
    const lines = e.lastLines(count);
    out.push(`[e2e] ${e.what}, ${e.running() ? 'running' : 'ended'}: its last ${lines.length} lines`);
    for (const line of lines) out.push(`  ${line}`);
  }
  process.stderr.write(`${out.join('\n')}\n`);
}

// Stops everything on the list, all at once, each given `grace` ms; then
// kills every other process still in the namespace but its first one and
// the X server: a helper a test started itself, the web engine processes
// of a window that was killed (they outlive it, under the namespace's
// first process, and hold its output pipes open).
export async function stopEverything({ grace = 15000 } = {}) {
  const entries = started.slice().reverse();
  await Promise.all(entries.map((e) => new Promise((resolve) => {
    const timer = setTimeout(resolve, grace);
    Promise.resolve()
      .then(() => e.stop())
      .catch(() => {})
      .finally(() => {
        clearTimeout(timer);
        resolve();
      });
  })));
  for (const pid of strays()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      /* gone meanwhile */
    }
  }
}

// The processes of the namespace (its /proc is its own) other than its
// first process, this one and the X server; none unless the first process
// is the namespace's own (netns.sh), so that nothing outside is touched.
function strays() {
  const found = [];
  try {
    if (!readFileSync('/proc/1/cmdline', 'utf8').includes('netns.sh')) return found;
  } catch {
    return found;
  }
  for (const name of readdirSync('/proc')) {
    const pid = Number(name);
    if (!Number.isInteger(pid) || pid === 1 || pid === process.pid) continue;
    let comm;
    try {
      comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      continue;
    }
    if (comm !== 'Xvfb') found.push(pid);
  }
  return found;
}
