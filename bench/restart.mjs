// How soon a restarted peer is reached again: two contacts' windows over a
// real tarnwick-node, in a network namespace of their own like the
// end-to-end tests. B's window is stopped (SIGKILL and SIGTERM in turn) and
// started again at once; from the moment B's unlock shows the main view, A
// sends a message, and the time until A holds its receipt is taken. Beside
// it, the same for a first link: two fresh windows, B unlocked last.
// Printed: the median of BENCH_RUNS runs (default 5) of each.
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, startApp, startNode, stopApps, unlock } from '../tests/e2e/harness/index.js';
import { befriend, defaultNodePort, inNet, registered, reopen, waitInNet } from '../tests/e2e/net-window.js';
import { median } from './median.mjs';

await enterNetworkNamespace(import.meta.url);

const runs = Number(process.env.BENCH_RUNS || 5);
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;

// From now until A holds the receipt of a message it sends now.
async function toFirstDelivered(A, alice, bob) {
  const t0 = process.hrtime.bigint();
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
  return seconds(t0);
}

function pair(tag) {
  const alice = prepareProfile({ username: `alice-restart-${tag}`, displayName: 'alice' });
  const bob = prepareProfile({ username: `bob-restart-${tag}`, displayName: 'bob' });
  befriend(alice, bob);
  return { alice, bob };
}

const node = await startNode({ port: defaultNodePort });
const firstLink = [];
const restart = [];
const profiles = [];
try {
  for (let i = 0; i < runs; i += 1) {
    const { alice, bob } = pair(`fresh-${i}`);
    profiles.push(alice, bob);
    const A = await startApp({ dataDir: alice.dataDir });
    const B = await startApp({ dataDir: bob.dataDir });
    try {
      await unlock(A, alice.password);
      await registered(A);
      await unlock(B, bob.password);
      firstLink.push(await toFirstDelivered(A, alice, bob));
    } finally {
      await stopApps([A, B]);
    }
  }

  const { alice, bob } = pair('quick');
  profiles.push(alice, bob);
  const A = await reopen(alice);
  let B = await reopen(bob);
  try {
    await toFirstDelivered(A, alice, bob);
    for (let i = 0; i < runs; i += 1) {
      try {
        B.browser.disconnect();
      } catch {
        /* already gone */
      }
      B.proc.kill(i % 2 ? 'SIGTERM' : 'SIGKILL');
      await B.exited;
      B = await reopen(bob);
      restart.push(await toFirstDelivered(A, alice, bob));
    }
  } finally {
    await stopApps([A, B]);
  }
} finally {
  await node.stop();
  for (const p of profiles) rmSync(p.dataDir, { recursive: true, force: true });
}

console.log(
  `restart: from B's unlock to A's first delivered message, median of ${runs}: ` +
    `${median(restart).toFixed(2)} s after a quick restart, ${median(firstLink).toFixed(2)} s for a first link of two fresh windows`,
);
