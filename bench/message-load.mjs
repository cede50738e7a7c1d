// What a long message history costs at unlock. Profiles side by side: a
// small one (BENCH_SMALL, default 200 messages) as the baseline, and one for
// each size of BENCH_MESSAGES (default 10000,100000,1000000), each holding its
// messages in 20 conversations with contacts, bodies of 20 to 300
// characters, a quarter of them sealed (half of the user's own), and BENCH_REACTIONS reactions (default
// 500). The contacts and the sealing go through tarnwick-cmd; the rows are
// stored by bench-fill-messages, which runs the core's own db_add_message on
// the unlocked profile 10,000 to a transaction (a commit each would take
// hours at a million).
// Each profile is opened as the real app under its own X server and
// unlocked through the screen, BENCH_RUNS times (default 3) after one
// warm-up each, the profiles in turn. Printed (medians), each beside the
// small profile's from the same run and with the load average of the runs:
// the time from the unlock press to the main view, and to the newest
// message of the busiest conversation shown once its contact is clicked;
// the JavaScript heap after a garbage collection with that conversation
// open; the PSS of the app and its web-engine processes.
//
// Runs in a network namespace of its own (as the end-to-end tests do), so the
// app reaches nothing outside it.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { monotonicFactory } from 'ulid';
import { enterNetworkNamespace, prepareProfile, repoRoot, runUnlocked, startApp } from '../tests/e2e/harness/index.js';
import { median } from './median.mjs';

await enterNetworkNamespace(import.meta.url);

const sizes = String(process.env.BENCH_MESSAGES || '10000,100000,1000000')
  .split(',')
  .map(Number)
  .filter((n) => n > 0);
const smallCount = Number(process.env.BENCH_SMALL || 200);
const reactionCount = Number(process.env.BENCH_REACTIONS || 500);
const runs = Number(process.env.BENCH_RUNS || 3);
const conversations = 20;
// Sealed bodies made through the core per conversation, used in turn.
const sealedPool = 200;
const build = process.env.BUILD || join(repoRoot, 'build');
const fillBinary = join(build, 'bin', 'bench-fill-messages');

const elapsedMs = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

// Text of `n` characters from a small vocabulary, so that bodies look like chat.
const words = 'the a to and of you it is that in for on this was with my at be have what are so but not just like can'.split(' ');
function text(n) {
  let out = '';
  while (out.length < n) out += `${words[Math.floor(Math.random() * words.length)]} `;
  return out.slice(0, n);
}
const bodyOf = (i) => `message ${i + 1}: ${text(20 + Math.floor(Math.random() * 281))}`;
const peerName = (c) => `Peer ${String(c).padStart(2, '0')}`;

// Writes `lines` (a generator of text lines) into the child's standard input,
// waiting for it to drain; resolves with its output once it exits.
function pipeInto(command, env, lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, [], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${command} exited with ${code}`))));
    const feed = () => {
      for (;;) {
        const next = lines.next();
        if (next.done) {
          child.stdin.end();
          return;
        }
        if (!child.stdin.write(next.value)) {
          child.stdin.once('drain', feed);
          return;
        }
      }
    };
    feed();
  });
}

// The profile's peers (contacts with pinned keys), their sealed bodies, and
// `count` messages: the conversation of peer 0 is the busiest (a quarter of
// them), the rest spread over the other 19. Returns peer 0's newest message.
async function fill(profile, count, peerIds) {
  const peers = peerIds.map((id, c) => ({ id, name: peerName(c) }));
  const keys = runUnlocked(
    profile,
    peers.map((p) => ['x25519_public_key_of_peer', { peerId: p.id }]),
  );
  peers.forEach((p, c) => {
    p.x25519 = keys[c];
  });
  const setup = [];
  for (const p of peers) {
    setup.push(['db_add_contact', { peerId: p.id, displayName: p.name, status: 'accepted', direction: 'outgoing' }]);
    setup.push(['db_save_known_key', { peerId: p.id, x25519Public: p.x25519 }]);
  }
  // Sealed by the user: the reader opens them as its own (decrypt_own_for_peer).
  for (const p of peers) {
    for (let k = 0; k < sealedPool; k += 1) setup.push(['encrypt_for_peer', { remoteX25519PublicHex: p.x25519, remotePeerId: p.id, plaintext: bodyOf(k) }]);
  }
  const answers = runUnlocked(profile, setup);
  const sealed = peers.map((_, c) => answers.slice(2 * conversations + c * sealedPool, 2 * conversations + (c + 1) * sealedPool));

  const newId = monotonicFactory();
  const start = Date.now() - 365 * 24 * 3600 * 1000;
  const step = Math.max(1, Math.floor((365 * 24 * 3600 * 1000) / count));
  const ids = [];
  const perConversation = new Array(conversations).fill(0);
  let newest = null;
  function* lines() {
    yield `${JSON.stringify({ password: profile.password })}\n`;
    for (let i = 0; i < count; i += 1) {
      // Every fourth message is peer 0's; the others go round the rest.
      const c = i % 4 === 0 ? 0 : 1 + ((i >> 2) % (conversations - 1));
      const peer = peers[c];
      const timestamp = start + i * step;
      const id = newId(timestamp);
      ids.push(id);
      // In each conversation every other message is the user's, and every
      // other one of those sealed.
      const k = perConversation[c]++;
      const own = k % 2 === 0;
      const isSealed = own && (k >> 1) % 2 === 0;
      const plain = bodyOf(i);
      const message = {
        id,
        senderPeerId: own ? profile.peerId : peer.id,
        senderName: own ? profile.displayName : peer.name,
        recipientPeerId: own ? peer.id : profile.peerId,
        // A sealed body of the peer's pool for own messages; the peer's own
        // messages stay plain (this profile cannot seal as the peer).
        body: isSealed ? sealed[c][k % sealedPool] : plain,
        timestamp,
        encrypted: isSealed,
        messageType: 'text',
      };
      if (c === 0) newest = { id };
      yield `${JSON.stringify({ message })}\n`;
    }
  }
  const filled = await pipeInto(fillBinary, { TARNWICK_DATA_DIR: profile.dataDir }, lines());
  const emoji = ['👍', '❤️', '😂', '🎉', '👀'];
  runUnlocked(
    profile,
    Array.from({ length: reactionCount }, (_, i) => [
      'db_add_reaction',
      { messageId: ids[(i * 7919) % ids.length], emoji: emoji[i % emoji.length], peerId: peers[i % conversations].id },
    ]),
  );
  return { busiest: peers[0].name, newest, filled: filled.trim().split('\n').pop() };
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

// The busiest conversation's newest row shown inside the list.
const newestShown = (id) => {
  const scroller = document.querySelector('[data-testid="message-scroll"]');
  const row = document.getElementById(`msg-${id}`);
  if (!scroller || !row) return false;
  const box = scroller.getBoundingClientRect();
  const r = row.getBoundingClientRect();
  return r.bottom > box.top && r.top < box.bottom && !row.innerText.includes('…');
};

async function openAndUnlock(profile, shape) {
  const app = await startApp({ dataDir: profile.dataDir, env: { TARNWICK_TEST_HOOKS: '' } });
  try {
    const { page } = app;
    await page.waitForFunction(() => location.pathname === '/unlock', { timeout: 30000 });
    await page.waitForSelector('input[aria-label="Password"]');
    await page.type('input[aria-label="Password"]', profile.password);
    const load = loadavg()[0];
    const pressed = process.hrtime.bigint();
    await page.click('button[type="submit"]');
    await page.waitForSelector('[data-testid="main-layout"]', { timeout: 300000 });
    const mainMs = elapsedMs(pressed);
    const contact = await page.waitForFunction(
      (name) => [...document.querySelectorAll('[data-testid="sidebar"] button')].find((b) => b.textContent.includes(name)),
      { timeout: 300000, polling: 'raf' },
      shape.busiest,
    );
    await contact.click();
    await page.waitForFunction(newestShown, { timeout: 300000, polling: 'raf' }, shape.newest.id);
    const shownMs = elapsedMs(pressed);
    // Let start-up settle, then measure what stays.
    await new Promise((r) => setTimeout(r, 2000));
    const cdp = await page.target().createCDPSession();
    await cdp.send('HeapProfiler.enable');
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    const pss = pssKiB(app.proc.pid);
    return { mainMs, shownMs, heapBytes: usedSize, pssKiB: pss, load };
  } finally {
    await app.stop();
  }
}

// The peers are real identities (a pinned key needs a real public key),
// made once and shared by every profile.
const peerIds = Array.from({ length: conversations }, (_, c) => {
  const peer = prepareProfile({ username: `bench-load-peer-${c}` });
  rmSync(peer.dataDir, { recursive: true, force: true });
  return peer.peerId;
});
const profiles = [{ label: `${smallCount} messages`, count: smallCount }, ...sizes.map((n) => ({ label: `${n} messages`, count: n }))];
try {
  for (const p of profiles) {
    const t0 = process.hrtime.bigint();
    p.profile = prepareProfile({ username: `bench-load-${p.count}`, displayName: 'Bench' });
    p.shape = await fill(p.profile, p.count, peerIds);
    console.log(`message-load: made ${p.label} (a quarter of them sealed) and ${reactionCount} reactions in ${(elapsedMs(t0) / 1000).toFixed(1)} s (${p.shape.filled})`);
    p.results = [];
  }
  // A profile whose window does not open (the page crashed, or did not get
  // there in 5 minutes) is not tried again: it is printed as such.
  const attempt = async (p) => {
    if (p.failed) return null;
    try {
      return await openAndUnlock(p.profile, p.shape);
    } catch (err) {
      p.failed = String(err?.message ?? err).split('\n')[0];
      return null;
    }
  };
  for (const p of profiles) await attempt(p);
  for (let i = 0; i < runs; i += 1) {
    for (const p of profiles) {
      const result = await attempt(p);
      if (result) p.results.push(result);
    }
  }
  const m = (p, key) => median(p.results.map((r) => r[key]));
  const loads = profiles.flatMap((p) => p.results.map((r) => r.load));
  const mib = (bytes) => (bytes / 1048576).toFixed(1);
  const [base] = profiles;
  const ratio = (p, key) => (p === base ? '' : ` (${(m(p, key) / m(base, key)).toFixed(2)}x)`);
  console.log(`message-load: medians of ${runs} runs each after a warm-up, load ${Math.min(...loads).toFixed(1)} to ${Math.max(...loads).toFixed(1)}; in brackets the ratio to ${base.label}`);
  console.log(`  ${'profile'.padEnd(18)} ${'to main view'.padStart(20)} ${'to newest shown'.padStart(20)} ${'JS heap'.padStart(22)} ${'PSS'.padStart(22)}`);
  for (const p of profiles) {
    if (p.failed) {
      console.log(`  ${p.label.padEnd(18)} did not open: ${p.failed}`);
      continue;
    }
    console.log(
      `  ${p.label.padEnd(18)} ${`${m(p, 'mainMs').toFixed(0)} ms${ratio(p, 'mainMs')}`.padStart(20)} ${`${m(p, 'shownMs').toFixed(0)} ms${ratio(p, 'shownMs')}`.padStart(20)}` +
        ` ${`${mib(m(p, 'heapBytes'))} MiB${ratio(p, 'heapBytes')}`.padStart(22)} ${`${(m(p, 'pssKiB') / 1024).toFixed(1)} MiB${ratio(p, 'pssKiB')}`.padStart(22)}`,
    );
  }
} finally {
  for (const p of profiles) if (p.profile) rmSync(p.profile.dataDir, { recursive: true, force: true });
}
