// How soon a restarted peer is reached again: two contacts' windows over a
// real tarnwick-node, in a network namespace of their own like the
// end-to-end tests. B's window is stopped (SIGKILL and SIGTERM in turn) and
// started again at once; from the moment B's unlock shows the main view, A
// sends a message, and the time until A holds its receipt is taken. Beside
// it, the same for a first link: two fresh windows, B unlocked last.
// Printed: the median of BENCH_RUNS runs (default 5) of each, and where the
// time goes, from what both pages did (each notes the moments of its
// registration, its node requests and signals, its offers, the link's
// opening and the first message of each type on it):
//   registration  B's unlock shown -> B's challenge answered
//   dial wait     -> the new link's first offer, in either window
//   connection    -> the data channel open in A
//   key exchange  -> A's message put on the new link (after both keys)
//   resend        -> A holding the receipt
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, sleep, startApp, startNode, stopApps, unlock } from '../tests/e2e/harness/index.js';
import { befriend, defaultNodePort, inNet, registered, waitInNet } from '../tests/e2e/net-window.js';
import { median } from './median.mjs';

await enterNetworkNamespace(import.meta.url);

const runs = Number(process.env.BENCH_RUNS || 5);
const verbose = process.env.BENCH_VERBOSE === '1';
// The windows keep the web engine's GPU block list, as a normal run does
// (without a GPU the home pane shows the still globe); BENCH_SOFTWARE_GL=1
// draws the globe on the CPU instead, whose start holds the page for a
// second or two after the unlock.
const webgl = process.env.BENCH_SOFTWARE_GL === '1';

// Notes [epoch ms, what, peer] in the page for what its networking does,
// by wrapping the prototypes of the discovery client and the peer
// connection (so it must run before the unlock to see the first of it).
function record(app) {
  return app.page.evaluate(() => {
    if (window.__events) return;
    const events = [];
    window.__events = events;
    const note = (what, peer) => events.push([performance.timeOrigin + performance.now(), what, String(peer ?? '')]);
    const typeOf = (text) => (typeof text === 'string' ? /^\{"type":"([^"]+)"/.exec(text)?.[1] : 'binary') ?? '?';
    const wrap = (proto, name, before) => {
      const f = proto[name];
      proto[name] = function wrapped(...args) {
        before.apply(this, args);
        return f.apply(this, args);
      };
    };
    const { discovery, peerConnection } = window.__tarnwickTest.net;
    const client = discovery.DiscoveryClient.prototype;
    wrap(client, 'sendChallengeResponse', () => note('registered'));
    wrap(client, 'connectToPeer', (peer) => note('connect-to-peer', peer));
    wrap(client, 'sendSignal', (peer, payload) => note(`signal out ${payload?.type}`, peer));
    wrap(client, 'dispatch', (msg) => {
      if (msg?.type === 'connect-result') note(`connect-result ${Boolean(msg.connected)}`, msg.targetPeerId);
      if (msg?.type === 'signal') note(`signal in ${msg.payload?.type}`, msg.fromPeerId);
    });
    const conn = peerConnection.WebRtcPeerConnection.prototype;
    wrap(conn, 'createOffer', function offered() { note('createOffer', this.remotePeerId); });
    wrap(conn, 'onIceState', function iceState(state) { note(`ice ${state}`, this.remotePeerId); });
    wrap(conn, 'close', function closed() { if (!this.closed) note('close', this.remotePeerId); });
    wrap(conn, 'send', function sent(text) { note(`send ${typeOf(text)}`, this.remotePeerId); });
    const setup = conn.setupDataChannel;
    conn.setupDataChannel = function setupRecorded(channel) {
      setup.call(this, channel);
      const peer = this.remotePeerId;
      const { onopen, onmessage } = channel;
      channel.onopen = (e) => {
        note('open', peer);
        return onopen(e);
      };
      channel.onmessage = (e) => {
        note(`recv ${typeOf(e.data)}`, peer);
        return onmessage(e);
      };
    };
  });
}

const eventsOf = (app) => app.page.evaluate(() => window.__events.splice(0));

// From now until A holds the receipt of a message it sends now.
async function toFirstDelivered(A, alice, bob) {
  const t0 = Date.now();
  const id = await inNet(A, async (n, a, b) => {
    const before = new Set(n.messageStore.getConversation(a, b).map((r) => r.id));
    n.context().sendChatMessage(b, 'are you there?');
    for (;;) {
      const mine = n.messageStore.getConversation(a, b).find((r) => !before.has(r.id));
      if (mine) return mine.id;
      await new Promise((r) => setTimeout(r, 10));
    }
  }, alice.peerId, bob.peerId);
  await waitInNet(A, 'the receipt', (n, a, mid) => n.messageStore.getMessageStatus(n.messageStore.getMessage(mid), a) === 'delivered', alice.peerId, id);
  return (Date.now() - t0) / 1000;
}

// The phases of one run, in seconds, from both pages' notes since B's unlock
// at `t0` (epoch ms); null for a phase whose mark is missing.
function phases(t0, eventsA, eventsB, alice, bob, total) {
  const first = (events, what, peer, after = t0) => events.find(([t, w, p]) => t >= after && w === what && p === peer)?.[0];
  const registeredAt = eventsB.filter(([, w]) => w === 'registered').at(-1)?.[0];
  const offers = [first(eventsA, 'createOffer', bob.peerId), first(eventsB, 'createOffer', alice.peerId)].filter(Boolean);
  const offerAt = offers.length ? Math.min(...offers) : undefined;
  const openAt = first(eventsA, 'open', bob.peerId, offerAt ?? t0);
  const chatAt = first(eventsA, 'send chat', bob.peerId, openAt ?? t0);
  const marks = [t0, registeredAt, offerAt, openAt, chatAt, t0 + total * 1000];
  const out = [];
  for (let i = 1; i < marks.length; i += 1) {
    const from = marks.slice(0, i).reverse().find((m) => m !== undefined);
    out.push(marks[i] === undefined ? null : (marks[i] - from) / 1000);
  }
  return out;
}

const phaseNames = ['registration', 'dial wait', 'connection', 'key exchange', 'resend'];

function timeline(t0, events, name) {
  return events.map(([t, w, p]) => `    ${name} ${((t - t0) / 1000).toFixed(3).padStart(7)} ${w} ${p.slice(0, 8)}`);
}

function pair(tag) {
  const alice = prepareProfile({ username: `alice-restart-${tag}`, displayName: 'alice' });
  const bob = prepareProfile({ username: `bob-restart-${tag}`, displayName: 'bob' });
  befriend(alice, bob);
  return { alice, bob };
}

// Starts B's window on its profile with the notes in place, unlocks it:
// the moment the main view shows.
async function openB(bob) {
  const B = await startApp({ dataDir: bob.dataDir, webgl });
  await B.page.waitForFunction(() => window.__tarnwickTest?.net);
  await record(B);
  await unlock(B, bob.password);
  return { B, t0: Date.now() };
}

async function measure(A, B, t0, alice, bob, into) {
  const total = await toFirstDelivered(A, alice, bob);
  const [eventsA, eventsB] = [await eventsOf(A), await eventsOf(B)];
  into.totals.push(total);
  into.phases.push(phases(t0, eventsA, eventsB, alice, bob, total));
  if (verbose) console.log([`  run ${into.totals.length} (${into.name}): ${total.toFixed(2)} s`, ...timeline(t0, eventsA, 'A'), ...timeline(t0, eventsB, 'B')].join('\n'));
}

const node = await startNode({ port: defaultNodePort });
const firstLink = { name: 'first link', totals: [], phases: [] };
const restart = { name: 'restart', totals: [], phases: [] };
const profiles = [];
try {
  for (let i = 0; i < runs; i += 1) {
    const { alice, bob } = pair(`fresh-${i}`);
    profiles.push(alice, bob);
    const A = await startApp({ dataDir: alice.dataDir, webgl });
    let B = null;
    try {
      await A.page.waitForFunction(() => window.__tarnwickTest?.net);
      await record(A);
      await unlock(A, alice.password);
      await registered(A);
      const opened = await openB(bob);
      B = opened.B;
      await measure(A, B, opened.t0, alice, bob, firstLink);
    } finally {
      await stopApps([A, B]);
    }
  }

  const { alice, bob } = pair('quick');
  profiles.push(alice, bob);
  const A = await startApp({ dataDir: alice.dataDir, webgl });
  await A.page.waitForFunction(() => window.__tarnwickTest?.net);
  await record(A);
  await unlock(A, alice.password);
  let { B, t0 } = await openB(bob);
  try {
    await toFirstDelivered(A, alice, bob);
    // B's first window lives long enough for what it stored to reach the
    // disk (the web engine writes local storage a few seconds late), as after
    // any normal run: a window killed sooner comes back with a new device id,
    // as another device of bob.
    await sleep(6000);
    for (let i = 0; i < runs; i += 1) {
      await eventsOf(A);
      try {
        B.browser.disconnect();
      } catch {
        /* already gone */
      }
      B.proc.kill(i % 2 ? 'SIGTERM' : 'SIGKILL');
      const killedAt = Date.now();
      await B.exited;
      if (verbose) console.log(`  B stopped (${i % 2 ? 'SIGTERM' : 'SIGKILL'}); exited after ${((Date.now() - killedAt) / 1000).toFixed(2)} s`);
      ({ B, t0 } = await openB(bob));
      if (verbose) console.log(`  B unlocked ${((t0 - killedAt) / 1000).toFixed(2)} s after it was stopped`);
      await measure(A, B, t0, alice, bob, restart);
    }
  } finally {
    await stopApps([A, B]);
  }
} finally {
  await node.stop();
  for (const p of profiles) rmSync(p.dataDir, { recursive: true, force: true });
}

const medianOf = (list) => {
  const known = list.filter((v) => v !== null);
  return known.length ? median(known).toFixed(2) : '-';
};
console.log(
  `restart: from B's unlock to A's first delivered message, median of ${runs}: ` +
    `${median(restart.totals).toFixed(2)} s after a quick restart (goal < 3 s: ${median(restart.totals) < 3 ? 'met' : 'NOT met'}), ` +
    `${median(firstLink.totals).toFixed(2)} s for a first link of two fresh windows`,
);
console.log(`  runs: restart ${restart.totals.map((t) => t.toFixed(2)).join(', ')}; first link ${firstLink.totals.map((t) => t.toFixed(2)).join(', ')}`);
console.log(`  where the time goes (median s)   ${phaseNames.map((n) => n.padStart(14)).join('')}`);
for (const m of [restart, firstLink]) {
  const cells = phaseNames.map((_, i) => medianOf(m.phases.map((p) => p[i])).padStart(14));
  console.log(`    ${m.name.padEnd(29)}${cells.join('')}`);
}
