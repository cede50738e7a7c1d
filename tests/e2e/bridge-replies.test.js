// Late replies of the command bridge in a real window: a command that
// answers after the page loaded again must not settle the new page's call
// of the same id (every page counts its call ids from 1), while a route
// change, or a navigation the window refuses, leaves the page and its calls
// as they were. The late command is the updater's check, against a release
// server in this file that holds each manifest request until the test lets
// it go; the new page's call is a folder pick, answered through its dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, realpathSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { enterNetworkNamespace, releasePort, repoRoot, startApp, tempDir, updateTestBinary, waitFor } from './harness/index.js';
import { answerFileDialog } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const certDir = join(repoRoot, 'build', 'update-test');
// Far above the page's own calls before the test makes its own, so that a
// page's call can be given this id on every page.
const callId = 40;

let server;
// The manifest requests not answered yet, and how many have been answered.
const held = [];
let answered = 0;
let app;
let folder;

// Answers the oldest manifest request held with a newer release whose notes
// name the answer: its notes are returned.
function answerOne() {
  const res = held.shift();
  answered += 1;
  const notes = `answer ${answered}`;
  const body = {
    version: '99.0.0',
    notes,
    platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${releasePort}/tarnwick.tar.gz`, signature: 'unused' } },
  };
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
  return notes;
}

before(async () => {
  server = createServer({ cert: readFileSync(join(certDir, 'server.pem')), key: readFileSync(join(certDir, 'server.key')) }, (req, res) => {
    if (req.url === '/releases/latest.json') held.push(res);
    else res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(releasePort, '127.0.0.1', resolve));
  folder = realpathSync(tempDir('tarnwick-picked-'));
});

after(async () => {
  await new Promise((resolve) => server?.close(resolve));
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// Makes the call `cmd` as call `id` of the page, with the ids below it
// taken by calls that answer at once, all in one task so that the page's
// own calls cannot come between. Its outcome lands in window.__call:
// 'pending' until it settles, then {ok} or {err}. `pad` makes the request
// long enough for the relay to hold it until the host takes it.
function callAs(page, id, cmd, pad) {
  return page.evaluate(
    (id, cmd, pad) => {
      let last = 0;
      const seen = (e) => {
        last = JSON.parse(e.detail).id;
      };
      document.addEventListener('tarnwick-ipc-request', seen);
      const ipc = window.__TARNWICK_IPC__;
      try {
        do ipc.invoke('plugin:app|version');
        while (last < id - 1);
        if (last !== id - 1) return `the page had made ${last} calls already`;
        window.__call = 'pending';
        ipc.invoke(cmd, pad ? { pad: 'x'.repeat(20000) } : {}).then(
          (ok) => { window.__call = { ok }; },
          (err) => { window.__call = { err: String(err) }; },
        );
        return last === id ? 'made' : `the call went as ${last}`;
      } finally {
        document.removeEventListener('tarnwick-ipc-request', seen);
      }
    },
    id,
    cmd,
    pad,
  );
}

// Loads the page again and waits for the new document's bridge.
async function reload(page) {
  await page.evaluate(() => {
    window.__replaced = true;
    location.reload();
  });
  await waitFor(
    () => page.evaluate(() => !window.__replaced && document.readyState === 'complete' && !!window.__TARNWICK_IPC__),
    'the page loaded again',
  );
}

const outcome = () => app.page.evaluate(() => window.__call);

// Lets the late check go, and waits until the host has handled its reply
// (emitted or dropped): a check asked after it fails at once while it runs;
// the first that reaches the server was asked after the late one ended,
// and its reply comes after the late one's. Returns the late check's notes.
async function settleLateCheck() {
  const late = answerOne();
  for (;;) {
    let probed = null;
    const probe = app.page
      .evaluate(() => window.__TARNWICK_IPC__.invoke('plugin:updater|check').then(() => 'done', (err) => String(err)))
      .then((v) => {
        probed = v;
        return v;
      });
    await waitFor(() => probed !== null || held.length > 0, 'the probing check to answer or reach the server');
    if (held.length > 0) {
      answerOne();
      assert.equal(await probe, 'done');
      return late;
    }
    assert.match(probed, /already being fetched/);
  }
}

const cases = [
  {
    name: 'a reload: the new page\'s call of the same id gets its own answer, the old page\'s reply is dropped',
    between: reload,
    newPage: true,
  },
  {
    name: 'a reload after a long request taken by the host: its reply is dropped as well',
    pad: true,
    between: reload,
    newPage: true,
  },
  {
    name: 'a route change inside the page: the call gets its own reply',
    between: (page) => page.evaluate(() => history.pushState(null, '', '/elsewhere')),
    newPage: false,
  },
  {
    name: 'a navigation the window refuses: the page stays and the call gets its own reply',
    between: async (page) => {
      await page.evaluate(() => { location.href = 'http://127.0.0.2/away'; });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    },
    newPage: false,
  },
];

for (const c of cases) {
  test(c.name, async (t) => {
    // A fresh profile: the first-run screen checks for no update of its own.
    app = await startApp({ binary: updateTestBinary });
    t.after(async () => {
      await app.stop();
      for (const res of held.splice(0)) res.destroy();
    });
    const { page } = app;
    assert.equal(await callAs(page, callId, 'plugin:updater|check', c.pad), 'made');
    await waitFor(() => held.length === 1, 'the late check at the server');
    await c.between(page);
    await page.waitForFunction(() => document.readyState === 'complete' && !!window.__TARNWICK_IPC__);
    if (!c.newPage) {
      assert.ok(page.url().startsWith('tarnwick://localhost/'), page.url());
      const notes = await settleLateCheck();
      const got = await outcome();
      assert.equal(got?.ok?.body, notes, JSON.stringify(got));
      return;
    }
    assert.equal(await page.evaluate(() => window.__call), undefined, 'a new document');
    assert.equal(await callAs(page, callId, 'pick_directory'), 'made');
    // The pick waits on its dialog while the late check answers.
    await settleLateCheck();
    assert.equal(await outcome(), 'pending', 'the late check\'s reply settled the new page\'s call');
    await answerFileDialog(app, folder);
    await waitFor(async () => (await outcome()) !== 'pending', 'the pick answered');
    assert.deepEqual(await outcome(), { ok: folder });
  });
}

// Calls through the real relay and host that the host once left without an
// answer, the call's promise waiting for good: each is answered within
// `answerMs`. A text cut inside an emoji (half of a surrogate pair, which
// the page writes as an escape) reaches the core as U+FFFD, in a short call
// and in a long one the host takes from the relay; a request made by hand
// with the page's key, whose arguments are not JSON or nest too deep, gets
// the argument texts by its id.
const answerMs = 10000;

test('every call gets an answer: half an emoji is kept as U+FFFD, unreadable arguments are refused by name', async (t) => {
  app = await startApp();
  t.after(() => app.stop());
  const { page } = app;
  const call = (cmd, args) =>
    page.evaluate(
      (cmd, args, ms) =>
        Promise.race([
          window.__TARNWICK_IPC__.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err: String(err) })),
          new Promise((resolve) => setTimeout(() => resolve('no answer'), ms)),
        ]),
      cmd,
      args,
      answerMs,
    );
  const long = 'x'.repeat(20000);
  for (const [key, value, kept] of [
    ['cut', 'Bob \ud83d', 'Bob \ufffd'],
    ['cut-long', `${long}\udc00 \ud83d\ude00`, `${long}\ufffd \ud83d\ude00`],
  ]) {
    assert.deepEqual(await call('db_set_app_setting', { key, value }), { ok: null }, key);
    assert.deepEqual(await call('db_get_app_setting', { key }), { ok: kept }, key);
  }

  const byHand = (argsText) =>
    page.evaluate(
      (argsText, ms) =>
        new Promise((resolve) => {
          let key = null;
          const seen = (e) => {
            key = JSON.parse(e.detail).key;
          };
          document.addEventListener('tarnwick-ipc-request', seen);
          window.__TARNWICK_IPC__.invoke('has_identity');
          document.removeEventListener('tarnwick-ipc-request', seen);
          const id = `by-hand-${Math.random()}`;
          document.addEventListener('tarnwick-ipc-reply', (e) => {
            const m = JSON.parse(e.detail);
            if (m.id === id) resolve(m.err ?? { ok: m.ok });
          });
          setTimeout(() => resolve('no answer'), ms);
          const text = `{"id":${JSON.stringify(id)},"key":${JSON.stringify(key)},"cmd":"db_get_app_setting","args":${argsText}}`;
          document.dispatchEvent(new CustomEvent('tarnwick-ipc-request', { detail: text }));
        }),
      argsText,
      answerMs,
    );
  const refused = 'invalid args `key` for command `db_get_app_setting`: ';
  assert.equal(await byHand('{"key":"cut'), `${refused}the arguments are not well-formed JSON`);
  assert.equal(await byHand(`{"key":${'['.repeat(40)}${']'.repeat(40)}}`), `${refused}the arguments nest deeper than 32 levels`);
  assert.equal(await byHand('{"key":"x","key":1,"n":[1,]}'), `${refused}the arguments are not well-formed JSON`);
  assert.deepEqual(await byHand('{"key":"cut"}'), { ok: 'Bob \ufffd' });
});

// A chunk's text reaches the core as the page gave it, whether the relay
// writes its call's message itself (a chunk without a quote, a backslash or
// a surrogate) or leaves it to the web channel's script (one with any).
// Base64 of every symbol and padding lands in its file byte for byte, under
// a name the request's text must escape; of a text that is no base64 the
// core names the first byte it read outside the alphabet, which is the same
// for `QU${x}D` and for `QU${x}"`, which the script writes.
test('a chunk reaches the core as the page gave it, whichever way the relay writes its call', async (t) => {
  app = await startApp();
  const dir = realpathSync(tempDir('tarnwick-chunks-'));
  t.after(async () => {
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  const save = (path, chunkBase64) =>
    app.page.evaluate(
      (path, chunkBase64, baseDir, ms) =>
        Promise.race([
          window.__TARNWICK_IPC__
            .invokeChunk('save_file_chunk', { path, chunkBase64, append: false, baseDir })
            .then((ok) => ({ ok }), (err) => ({ err: String(err) })),
          new Promise((resolve) => setTimeout(() => resolve('no answer'), ms)),
        ]),
      path,
      chunkBase64,
      dir,
      answerMs,
    );
  const bytes = Buffer.from(Array.from({ length: 65536 }, (_, i) => (i * 31 + (i >> 8)) & 0xff));
  for (const size of [65536, 65535, 65534, 0]) {
    const path = join(dir, `caf\u00e9 "q" \\ \ud83d\ude00 ${size}.bin`);
    const chunk = bytes.subarray(0, size).toString('base64');
    assert.deepEqual(await save(path, chunk), { ok: null }, `${size} bytes`);
    assert.ok(readFileSync(path).equals(bytes.subarray(0, size)), `${size} bytes`);
  }
  const path = join(dir, 'refused.bin');
  for (const x of ['\u0000', '\u0001', '\t', '\n', '\u001f', '\u007f', '\u00e9', '\u2028', '\ud83d\ude00', '\ud800', '\udfff']) {
    const byRelay = await save(path, `QU${x}D`);
    assert.match(byRelay?.err ?? '', /^invalid base64 chunk: Invalid symbol \d+, offset 2\.$/, JSON.stringify(x));
    assert.deepEqual(await save(path, `QU${x}"`), byRelay, JSON.stringify(x));
  }
  for (const [chunk, byte] of [['QU"D', 34], ['QU\\D', 92]]) {
    assert.deepEqual(await save(path, chunk), { err: `invalid base64 chunk: Invalid symbol ${byte}, offset 2.` });
  }
});
