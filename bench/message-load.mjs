// What a large message history costs at unlock: two profiles side by side,
// one holding BENCH_MESSAGES messages (default 10000) in 20 conversations,
// bodies of 20 to 300 characters, half of them sealed, and BENCH_REACTIONS
// reactions (default 500), made with tarnwick-cmd; the other empty. Each is
// opened as the real app under its own X server and unlocked through the
// screen, BENCH_RUNS times (default 3) after one warm-up each, alternating.
// Printed (medians): the time from the unlock press to "loaded N messages
// from SQLite" and to the main view, the JavaScript heap after a garbage
// collection, the PSS of the app and its web-engine processes; then the cost
// per message, and what db_get_all_messages alone takes through tarnwick-cmd.
//
// Runs in a network namespace of its own (as the end-to-end tests do), so the
// app reaches nothing outside it.
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { monotonicFactory } from 'ulid';
import { enterNetworkNamespace, prepareProfile, startApp } from '../tests/e2e/harness/index.js';
import { startTarnwickCmd } from '../apps/client/src/testing/tarnwick-cmd.js';
import { median } from './median.mjs';

await enterNetworkNamespace(import.meta.url);

const messageCount = Number(process.env.BENCH_MESSAGES || 10000);
const reactionCount = Number(process.env.BENCH_REACTIONS || 500);
const runs = Number(process.env.BENCH_RUNS || 3);
const conversations = 20;

const elapsedMs = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const hex = (bytes) => randomBytes(bytes).toString('hex');

// Text of `n` characters from a small vocabulary, so that bodies look like chat.
const words = 'the a to and of you it is that in for on this was with my at be have what are so but not just like can'.split(' ');
function text(n) {
  let out = '';
  while (out.length < n) out += `${words[Math.floor(Math.random() * words.length)]} `;
  return out.slice(0, n);
}

async function fill(profile) {
  const core = startTarnwickCmd({ dataDir: profile.dataDir });
  try {
    await core.invoke('unlock_identity', { password: profile.password, username: null });
    const me = profile.peerId;
    // Made-up peers: an id and an X25519 key each (any 32 bytes seal).
    const peers = Array.from({ length: conversations }, () => ({ id: hex(32), x25519: hex(32) }));
    const newId = monotonicFactory();
    const start = Date.now() - 30 * 24 * 3600 * 1000;
    const step = Math.floor((30 * 24 * 3600 * 1000) / messageCount);
    const pending = [];
    const ids = [];
    for (let i = 0; i < messageCount; i += 1) {
      const peer = peers[i % conversations];
      const outgoing = i % 4 < 2;
      const timestamp = start + i * step;
      const plain = text(20 + Math.floor(Math.random() * 281));
      const sealed = i % 2 === 0;
      const id = newId(timestamp);
      ids.push(id);
      const body = sealed
        ? core.invoke('encrypt_for_peer', { remoteX25519PublicHex: peer.x25519, remotePeerId: peer.id, plaintext: plain })
        : Promise.resolve(plain);
      pending.push(
        body.then((b) =>
          core.invoke('db_add_message', {
            message: {
              id,
              senderPeerId: outgoing ? me : peer.id,
              senderName: outgoing ? profile.displayName : `Peer ${i % conversations}`,
              recipientPeerId: outgoing ? peer.id : me,
              body: b,
              timestamp,
              encrypted: sealed,
              messageType: 'text',
            },
          }),
        ),
      );
    }
    await Promise.all(pending);
    const emoji = ['👍', '❤️', '😂', '🎉', '👀'];
    await Promise.all(
      Array.from({ length: reactionCount }, (_, i) =>
        core.invoke('db_add_reaction', { messageId: ids[(i * 7919) % ids.length], emoji: emoji[i % emoji.length], peerId: peers[i % conversations].id }),
      ),
    );
  } finally {
    await core.stop();
  }
}

// Resident memory shared fairly (PSS) of the app and every process below it.
function pssKiB(rootPid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone meanwhile */
    }
  }
  const tree = new Set([rootPid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (tree.has(ppid) && !tree.has(pid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  let total = 0;
  for (const pid of tree) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {
      /* gone meanwhile */
    }
  }
  return total;
}

async function openAndUnlock(profile, expectLoaded) {
  const app = await startApp({ dataDir: profile.dataDir, env: { TARNWICK_TEST_HOOKS: '' } });
  try {
    const { page } = app;
    await page.waitForFunction(() => location.pathname === '/unlock', { timeout: 30000 });
    await page.waitForSelector('input[aria-label="Password"]');
    await page.type('input[aria-label="Password"]', profile.password);
    let loadedAt = null;
    let pressed = null;
    const loaded = new Promise((resolve) => {
      page.on('console', (msg) => {
        const m = /loaded (\d+) messages from SQLite/.exec(msg.text());
        if (m && !msg.text().includes('incrementally') && loadedAt === null) {
          loadedAt = elapsedMs(pressed);
          resolve(Number(m[1]));
        }
      });
    });
    pressed = process.hrtime.bigint();
    await page.click('button[type="submit"]');
    await page.waitForSelector('[data-testid="main-layout"]', { timeout: 60000 });
    const mainAt = elapsedMs(pressed);
    if (expectLoaded) {
      const n = await Promise.race([loaded, new Promise((_, reject) => setTimeout(() => reject(new Error('no load line within 120 s')), 120000))]);
      if (n !== messageCount) throw new Error(`loaded ${n} messages, expected ${messageCount}`);
    }
    // Let start-up settle, then measure what stays.
    await new Promise((r) => setTimeout(r, 2000));
    const cdp = await page.target().createCDPSession();
    await cdp.send('HeapProfiler.enable');
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    const pss = pssKiB(app.proc.pid);
    return { loadedMs: loadedAt, mainMs: mainAt, heapBytes: usedSize, pssKiB: pss };
  } finally {
    await app.stop();
  }
}

async function getAllMessagesMs(profile) {
  const core = startTarnwickCmd({ dataDir: profile.dataDir });
  try {
    const times = [];
    for (let i = 0; i < 6; i += 1) {
      const t0 = process.hrtime.bigint();
      const rows = await core.invoke('db_get_all_messages', {});
      if (rows.length !== messageCount) throw new Error(`db_get_all_messages gave ${rows.length} rows`);
      if (i > 0) times.push(elapsedMs(t0));
    }
    return median(times);
  } finally {
    await core.stop();
  }
}

const full = prepareProfile({ username: 'bench-load-full', displayName: 'Bench' });
const empty = prepareProfile({ username: 'bench-load-empty', displayName: 'Bench' });
try {
  let t0 = process.hrtime.bigint();
  await fill(full);
  console.log(`message-load: made ${messageCount} messages (half sealed) and ${reactionCount} reactions in ${(elapsedMs(t0) / 1000).toFixed(1)} s`);

  const results = { full: [], empty: [] };
  await openAndUnlock(empty, false);
  await openAndUnlock(full, true);
  for (let i = 0; i < runs; i += 1) {
    results.empty.push(await openAndUnlock(empty, false));
    results.full.push(await openAndUnlock(full, true));
  }
  const m = (side, key) => median(results[side].map((r) => r[key]));
  const mib = (bytes) => (bytes / 1048576).toFixed(1);
  const row = (label, side) =>
    `  ${label.padEnd(22)} ${side === 'full' ? m(side, 'loadedMs').toFixed(0).padStart(8) : '       -'} ms` +
    ` ${m(side, 'mainMs').toFixed(0).padStart(8)} ms ${mib(m(side, 'heapBytes')).padStart(8)} MiB ${(m(side, 'pssKiB') / 1024).toFixed(1).padStart(8)} MiB`;
  console.log(`message-load: medians of ${runs} runs each, after a warm-up`);
  console.log(`  ${'profile'.padEnd(22)} ${'to loaded'.padStart(11)} ${'to main view'.padStart(11)} ${'JS heap'.padStart(12)} ${'PSS'.padStart(12)}`);
  console.log(row(`${messageCount} messages`, 'full'));
  console.log(row('empty', 'empty'));
  const per = (key) => (m('full', key) - m('empty', key)) / messageCount;
  console.log(
    `  per message: ${((m('full', 'loadedMs') * 1000) / messageCount).toFixed(1)} µs to the load line, ` +
      `${(per('mainMs') * 1000).toFixed(1)} µs to the main view, ${per('heapBytes').toFixed(0)} bytes of heap, ` +
      `${(per('pssKiB') * 1024).toFixed(0)} bytes of PSS`,
  );
  const readMs = await getAllMessagesMs(full);
  console.log(
    `  db_get_all_messages alone through tarnwick-cmd: ${readMs.toFixed(0)} ms (${((readMs * 1000) / messageCount).toFixed(1)} µs a message)`,
  );
} finally {
  for (const p of [full, empty]) rmSync(p.dataDir, { recursive: true, force: true });
}
