// The hard end of a test file, inside its namespace. Whatever happens, the
// file's process ends with everything it started stopped:
//   - a test that fails prints the last lines of every window and node
//     (their output and what their pages logged);
//   - when the tests are over, everything the harness started is stopped
//     (started.js), and a process that still does not end (a handle a test
//     left open) is ended a few seconds later, naming what held it;
//   - when a test runs past its time, at the file's time limit, or when
//     the run outside the namespace asks (it was stopped) or is gone, the
//     file prints the last lines, stops everything and exits with a
//     failure, wherever its tests stood.
// namespace.js, outside, kills the namespace if even that does not happen.
import { after, afterEach, before, beforeEach } from 'node:test';
import { Socket } from 'node:net';
import { basename } from 'node:path';
import { printLastLines, stopEverything } from './started.js';

// How long the tests' end may take to stop everything before the process
// is ended regardless.
const lingerMs = 20000;
// Each test, with the hooks before it, has this long (the longest takes
// about 3.5 minutes on a loaded machine). node's runner has no limit of its
// own for a test: its --test-timeout holds the file as a whole.
const testLimitMs = 5 * 60000;

// Called once, inside the namespace, before the file declares its tests.
// `tests`: the file is a test file (a benchmark gets only the stop from
// outside); `deadline`: the time (ms since the epoch) the file must be
// over by, `limitMs` after its start; `linkFd`: the descriptor of the line
// from the run outside.
export function armFileEnd(file, { tests, deadline, limitMs, linkFd }) {
  const name = basename(file);
  let failed = false;
  let ending = false;

  // Ends the file now: the reason, the last lines, everything stopped, a
  // failure. Stops taking longer than their grace do not hold it.
  async function endNow(reason) {
    if (ending) return;
    ending = true;
    process.stderr.write(`[e2e] ${name}: ${reason}: stopping its windows, nodes and helpers\n`);
    printLastLines(`${name}: what each window and node printed last`);
    setTimeout(() => process.exit(1), lingerMs).unref();
    await stopEverything();
    process.exit(1);
  }

  if (tests) {
    // One watch from the file's first hook to its last: each stretch (the
    // before hooks, a test with its own hooks, what follows the last test)
    // has the time of a test.
    let watch = null;
    const watchOver = (what) => {
      clearTimeout(watch);
      watch = setTimeout(() => endNow(`${what} still running after ${testLimitMs / 60000} minutes`), testLimitMs);
      watch.unref();
    };
    before(() => watchOver('its before hooks'));
    beforeEach((t) => watchOver(`"${t.name}"`));

    // A failed before hook fails every test with the same error: its lines
    // are printed once.
    let shown = null;
    afterEach((t) => {
      watchOver(`what follows "${t.name}"`);
      if (t.passed) return;
      failed = true;
      const cause = t.error?.cause ?? t.error;
      if (cause && cause === shown) return;
      shown = cause;
      printLastLines(`${name}: "${t.name}" failed; what each window and node printed last`);
    });

    // Declared once the file has declared its own hooks, so that it runs
    // after them: their stops come first, this one stops what they left.
    setImmediate(() => after(async () => {
      clearTimeout(watch);
      ending = true;
      await stopEverything();
      setTimeout(() => {
        const held = process.getActiveResourcesInfo().filter((r) => r !== 'TTYWrap');
        process.stderr.write(`[e2e] ${name}: its tests are over but the process did not end (held by ${held.join(', ') || 'nothing known'}): ending it\n`);
        process.exit(failed ? 1 : 0);
      }, 5000).unref();
    }));
  }

  if (deadline) {
    setTimeout(() => endNow(`still running at its time limit (${Math.round(limitMs / 1000)} s)`), Math.max(0, deadline - Date.now())).unref();
  }

  // The run outside holds the other end of this line. A line it writes is
  // the reason it is stopping us; the end of the line, without one, means
  // it is gone.
  if (linkFd !== undefined) {
    const link = new Socket({ fd: linkFd, readable: true, writable: false });
    let said = '';
    link.setEncoding('utf8');
    link.on('data', (text) => {
      said += text;
      if (said.includes('\n')) endNow(said.trim());
    });
    link.on('error', () => {});
    link.on('close', () => endNow(said.trim() || 'the run outside the namespace is gone'));
    link.unref();
  }
}
