// A file ends, whatever its tests do. Planted faults, each in a file of its
// own run the way `make test` runs a file (node's runner, its namespace
// inside this one's): a before hook that fails with a window and a node
// up, a test that waits for ever, a run stopped from outside. And what the
// harness's waits say about a window: a lost connection is attached again,
// a window that ended ends the wait, an old error is not the reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { enterNetworkNamespace, envOutside, prepareProfile, startApp, tempDir, unlock, waitFor } from './harness/index.js';
import { consoleLines, waitInNet } from './net-window.js';

await enterNetworkNamespace(import.meta.url);

const harness = new URL('./harness/index.js', import.meta.url).href;

// Writes `source` as a test file of its own and runs `node ...flags file`;
// `output()` is what it printed so far, `ended` its {code, signal}.
function runPlanted(source, flags) {
  const file = join(tempDir('tarnwick-planted-'), 'planted.test.js');
  writeFileSync(file, source.replaceAll('HARNESS', harness));
  // Not a child of this file's runner: the planted run reports as a run of
  // its own.
  const env = envOutside();
  delete env.NODE_TEST_CONTEXT;
  const child = spawn(process.execPath, [...flags, file], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  child.stdout.on('data', (d) => { text += d; });
  child.stderr.on('data', (d) => { text += d; });
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, ended, output: () => text };
}

// Waits for the planted run to end; the bound only keeps a run that never
// ends (the fault under test) from holding this file to its own limit.
async function endOf(run) {
  let result = null;
  run.ended.then((r) => { result = r; });
  try {
    await waitFor(() => result, 'the planted file to end', { timeout: 200000, interval: 500 });
  } catch (err) {
    run.child.kill('SIGKILL');
    throw new Error(`${err.message}; it printed:\n${run.output().slice(-3000)}`);
  }
  return result;
}

const windowAndNode = `
  await startNode({ port: 9000 });
  const app = await startApp();
  await app.page.evaluate(() => console.log('planted: the page speaks'));`;

test('a before hook fails with a window and a node up: the file fails, prints their last lines and ends', async () => {
  const run = runPlanted(`
import { test, before, after } from 'node:test';
import { enterNetworkNamespace, startApp, startNode } from 'HARNESS';
await enterNetworkNamespace(import.meta.url);
let app;
before(async () => {${windowAndNode}
  throw new Error('planted failure');
});
// What the file's own hook sees: nothing was assigned.
after(() => app?.stop());
test('never reached', () => {});
`, ['--test', '--test-timeout=600000']);
  const { code } = await endOf(run);
  const out = run.output();
  assert.notEqual(code, 0, out);
  assert.match(out, /planted failure/);
  assert.match(out, /\[e2e\] planted\.test\.js: "never reached" failed; what each window and node printed last/);
  assert.match(out, /tarnwick-node 127\.0\.0\.1:9000, running: its last \d+ lines/);
  assert.match(out, /window pid \d+ .*, running: its last \d+ lines/);
  assert.match(out, /page\| log: planted: the page speaks/);
});

test('a test that waits for ever: the file ends at its limit with a failure that says so', async () => {
  // The runner's --test-timeout of 60 s brings the file's limit to 30 s.
  const run = runPlanted(`
import { test } from 'node:test';
import { enterNetworkNamespace, startApp, startNode } from 'HARNESS';
await enterNetworkNamespace(import.meta.url);
test('waits for ever', async () => {${windowAndNode}
  await new Promise(() => {});
});
`, ['--test', '--test-timeout=60000']);
  const { code } = await endOf(run);
  const out = run.output();
  assert.notEqual(code, 0, out);
  assert.match(out, /\[e2e\] planted\.test\.js: still running at its time limit \(30 s\): stopping its windows, nodes and helpers/);
  assert.match(out, /\[e2e\] planted\.test\.js: what each window and node printed last/);
  assert.doesNotMatch(out, /killing its namespace/);
});

test('the run outside is stopped (SIGTERM): the file inside prints its windows\' lines, stops them and fails', async () => {
  const run = runPlanted(`
import { test } from 'node:test';
import { enterNetworkNamespace, startApp, startNode } from 'HARNESS';
await enterNetworkNamespace(import.meta.url);
test('waits for ever', async () => {${windowAndNode}
  console.log('planted: waiting');
  await new Promise(() => {});
});
`, []);
  await waitFor(() => run.output().includes('planted: waiting'), 'the planted test to wait', { timeout: 120000 });
  run.child.kill('SIGTERM');
  const { code } = await endOf(run);
  const out = run.output();
  assert.notEqual(code, 0, out);
  assert.match(out, /\[e2e\] planted\.test\.js: stopped by SIGTERM: stopping its windows, nodes and helpers/);
  assert.match(out, /page\| log: planted: the page speaks/);
});

test('a wait names the error of its last check, not one long past, and ends when a check never answers', async () => {
  let calls = 0;
  const once = () => {
    calls += 1;
    if (calls === 1) throw new Error('planted error');
    return false;
  };
  await assert.rejects(waitFor(once, 'a planted thing', { timeout: 300, interval: 20 }), (err) => {
    assert.match(err.message, /^timed out waiting for a planted thing \(no; an earlier check \d+ s into the wait failed: planted error\)$/);
    return true;
  });
  await assert.rejects(waitFor(() => { throw new Error('still failing'); }, 'a planted thing', { timeout: 200, interval: 20 }), /\(still failing\)$/);
  await assert.rejects(waitFor(() => new Promise(() => {}), 'an answer', { timeout: 200 }), /timed out waiting for an answer \(its last check got no answer\)/);
});

test('a window\'s lost DevTools connection: its page is attached again; a window that ended ends a wait on it at once', async () => {
  const profile = prepareProfile({ username: 'hard-end' });
  const app = await startApp({ dataDir: profile.dataDir });
  try {
    await unlock(app, profile.password);
    const lines = consoleLines(app);
    const lost = app.page;
    // The connection drops under the harness (as when the window's DevTools
    // server lets it go): it was not asked to close.
    app.page._client().connection().dispose();
    await waitFor(() => app.page !== lost, 'the page attached again', { timeout: 60000 });
    await app.page.evaluate(() => console.log('planted: after the new attach'));
    await waitFor(() => lines.includes('planted: after the new attach'), 'the console line on the new page');

    app.proc.kill('SIGKILL');
    await app.exited;
    await assert.rejects(waitInNet(app, 'a link that never comes', () => false), /^Error: the window ended \(SIGKILL\) while waiting for a link that never comes$/);
  } finally {
    await app.stop();
  }
});
