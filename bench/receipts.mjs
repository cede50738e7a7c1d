// What a read receipt for a long backlog costs the user's next send. A
// profile holds BENCH_RECEIPT_MESSAGES own messages to a contact (default
// 25,000), delivered and not read, stored by bench-fill-messages; the
// interface's message store (apps/client/src/lib/messaging, the store of the
// app itself) is made on a real tarnwick-cmd and loads it as the app does at
// start-up. Then the contact's "message-read" for all of them arrives at
// once, in lists of 1,000 as the wire carries them, and in the same turn the
// user sends a text: its seal and its store (encrypt_for_peer, then
// db_add_message, as sendChat calls them). The core answers in order on one
// thread, as the app's main thread answers the window's calls, so what the
// send waits for is what it would wait for in the app. Printed (medians of
// BENCH_RUNS runs, default 5, each on a fresh profile), beside the same send
// with no receipt in the same run, and with the load average of the runs:
// the send's seal and store, the longest of the sends made every 50 ms while
// the marks are written, and the time until every mark is written.
//
// BENCH_SRC names another copy of apps/client/src to measure (an earlier
// version's, say), TARNWICK_BIN another build's tarnwick-cmd.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { monotonicFactory } from 'ulid';
import { prepareProfile, repoRoot, runUnlocked } from '../tests/e2e/harness/index.js';
import { startTarnwickCmd } from '../apps/client/src/testing/tarnwick-cmd.js';
import { median } from './median.mjs';

const count = Number(process.env.BENCH_RECEIPT_MESSAGES || 25000);
const runs = Number(process.env.BENCH_RUNS || 5);
const src = process.env.BENCH_SRC || join(repoRoot, 'apps', 'client', 'src');
const build = process.env.TARNWICK_BIN ? join(process.env.TARNWICK_BIN, '..', '..') : join(repoRoot, 'build');
const fillBinary = join(build, 'bin', 'bench-fill-messages');
const wireList = 1000;

const from = (path) => import(pathToFileURL(join(src, path)).href);
const { createMessageStores } = await from('lib/messaging/message-store.js');
const { createCommands } = await from('lib/native/commands.js');
const { createClock } = await from('lib/platform/clock.js');

const elapsedMs = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const quiet = { info() {}, warn() {}, error() {}, debug() {} };
const log = new Proxy({}, { get: () => quiet });
const metrics = { count() {} };

// The rows through bench-fill-messages, on the profile unlocked.
function fill(profile, lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(fillBinary, [], { env: { ...process.env, TARNWICK_DATA_DIR: profile.dataDir }, stdio: ['pipe', 'ignore', 'inherit'] });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`bench-fill-messages exited with ${code}`))));
    child.stdin.end(`${JSON.stringify({ password: profile.password })}\n${lines.join('')}`);
  });
}

// A profile with the contact, its pinned key and `count` own messages to it,
// each marked delivered; returns { profile, peerId, key, ids }.
async function makeProfile(run) {
  const peer = prepareProfile({ username: `bench-receipts-peer-${run}` });
  rmSync(peer.dataDir, { recursive: true, force: true });
  const profile = prepareProfile({ username: `bench-receipts-${run}`, displayName: 'Sender' });
  const [key] = runUnlocked(profile, [['x25519_public_key_of_peer', { peerId: peer.peerId }]]);
  runUnlocked(profile, [
    ['db_add_contact', { peerId: peer.peerId, displayName: 'Reader', status: 'accepted', direction: 'outgoing' }],
    ['db_save_known_key', { peerId: peer.peerId, x25519Public: key }],
  ]);
  const newId = monotonicFactory();
  const start = Date.now() - count * 1000;
  const ids = [];
  const lines = [];
  for (let i = 0; i < count; i += 1) {
    const id = newId(start + i * 1000);
    ids.push(id);
    const message = { id, senderPeerId: profile.peerId, senderName: 'Sender', recipientPeerId: peer.peerId, body: `text ${i}`, timestamp: start + i * 1000, encrypted: false, messageType: 'text' };
    lines.push(`${JSON.stringify({ message })}\n`);
  }
  await fill(profile, lines);
  for (let at = 0; at < ids.length; at += 5000) runUnlocked(profile, [['db_mark_delivered_batch', { ids: ids.slice(at, at + 5000), status: 2 }]]);
  return { profile, peerId: peer.peerId, key, ids };
}

// One send as sendChat makes it: the seal, then the store of the record.
async function send(commands, stores, own, peerId, key, text) {
  const t0 = process.hrtime.bigint();
  const body = await commands.encryptForPeer({ remoteX25519PublicHex: key, remotePeerId: peerId, plaintext: text });
  const sealed = elapsedMs(t0);
  const record = stores.createMessage(own, 'Sender', peerId, body, true);
  stores.messageStore.addMessage(record);
  await stores.messageStore.whenStored(record.id);
  return { sealed, stored: elapsedMs(t0) };
}

async function oneRun(run) {
  const { profile, peerId, key, ids } = await makeProfile(run);
  const core = startTarnwickCmd({ dataDir: profile.dataDir });
  try {
    await core.invoke('unlock_identity', { password: profile.password });
    const commands = createCommands(core.invoke);
    const stores = createMessageStores({ commands, clock: createClock(), log, metrics, getDeviceId: () => 'bench', requestIdleCallback: (fn) => setTimeout(fn, 0) });
    const load = stores.messageStore.loadRecentMessages ?? stores.messageStore.loadAllMessages;
    await load();
    const own = profile.peerId;
    // Without a receipt: the send alone, a few times.
    const alone = [];
    for (let i = 0; i < 7; i += 1) alone.push(await send(commands, stores, own, peerId, key, `alone ${i}`));

    const load1 = loadavg()[0];
    const t0 = process.hrtime.bigint();
    for (let at = 0; at < ids.length; at += wireList) stores.messageStore.markRead(ids.slice(at, at + wireList), peerId);
    const behind = await send(commands, stores, own, peerId, key, 'behind the receipt');
    // Sends every 50 ms while the marks are written.
    let writing = true;
    const marks = (async () => {
      if (stores.messageStore.whenStatusWritten) await stores.messageStore.whenStatusWritten();
      // The store of before wrote its marks with no way to wait for them: a
      // call made now is answered after them.
      await commands.dbGetMessagesByIds({ ids: [ids[0]] });
      writing = false;
      return elapsedMs(t0);
    })();
    const during = [];
    while (writing) {
      await new Promise((r) => setTimeout(r, 50));
      if (writing) during.push((await send(commands, stores, own, peerId, key, 'during')).stored);
    }
    const written = await marks;
    const rows = await commands.dbGetMessagesByIds({ ids: [ids[0], ids.at(-1)] });
    if (!rows.every((r) => r.deliveryStatus === 3)) throw new Error('the marks were not written');
    return {
      aloneSealed: median(alone.map((s) => s.sealed)),
      aloneStored: median(alone.map((s) => s.stored)),
      behindSealed: behind.sealed,
      behindStored: behind.stored,
      worstDuring: during.length ? Math.max(...during) : behind.stored,
      written,
      load: (load1 + loadavg()[0]) / 2,
    };
  } finally {
    await core.stop();
    rmSync(profile.dataDir, { recursive: true, force: true });
  }
}

const results = [];
for (let run = 0; run < runs; run += 1) results.push(await oneRun(run));
const m = (key) => median(results.map((r) => r[key]));
const loads = results.map((r) => r.load);
const ms = (v) => `${v.toFixed(1)} ms`;
console.log(`receipts: a read receipt for ${count} own messages (${Math.ceil(count / wireList)} lists of ${wireList}) and a send in the same turn; medians of ${runs} runs, load ${Math.min(...loads).toFixed(1)} to ${Math.max(...loads).toFixed(1)}`);
console.log(`  send sealed    ${ms(m('behindSealed')).padStart(10)}   alone ${ms(m('aloneSealed')).padStart(9)}   ratio ${(m('behindSealed') / m('aloneSealed')).toFixed(1)}`);
console.log(`  send stored    ${ms(m('behindStored')).padStart(10)}   alone ${ms(m('aloneStored')).padStart(9)}   ratio ${(m('behindStored') / m('aloneStored')).toFixed(1)}`);
console.log(`  longest send while the marks are written ${ms(m('worstDuring'))} (goal <= 100 ms); every mark written after ${ms(m('written'))}`);
