// A file transfer between two real windows (build/bin/tarnwick, accepted
// contacts, a real tarnwick-node) in a namespace of its own, as the
// end-to-end tests run them: 200 MiB from alice to bob, timed from bob's
// accept to his "complete" (the file written and named in his save folder),
// split at the last chunk's arrival; BENCH_RUNS runs (default 3). Beside
// each run, by turns with it so that both see the same load, the ceiling: a
// data channel between two bare web-engine windows (bench/bare-window.mjs)
// with nothing else on them, carrying the same bytes as 64 KiB binary
// messages, and as the chunks' own text (the wire form's cost alone). The
// CPU each process group used during the first transfer tells where the
// time goes, and the core-seconds of every run on each side, beside the
// bare windows', what the work costs; the peak resident memory (VmHWM) of each window's app and
// renderer processes is read once the windows idle before the transfers and
// again after them, with the receiving page's JavaScript heap.
//
// BENCH_TRANSFER_MIB        size of the file (default 200)
// BENCH_PROFILE_DIR         first one more transfer, not counted, with both
//                           pages' JavaScript profiled: the profiles are
//                           written there and their heaviest functions
//                           printed
// BENCH_CEILING_QUEUE_MIB   what the ceiling keeps queued on its channel (default 8)
import { createHash, randomFillSync } from 'node:crypto';
import { closeSync, openSync, readFileSync, readdirSync, rmSync, writeSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { enterNetworkNamespace, sleep, tempDir } from '../tests/e2e/harness/index.js';
import { inNet, startLinkedPair, stopLinkedPair, waitInNet } from '../tests/e2e/net-window.js';
import { descendants, isRenderer, processes, readStat } from './processes.mjs';
import { channelCeiling, loadNow, startBarePair } from './channel-ceiling.mjs';
import { median } from './median.mjs';

await enterNetworkNamespace(import.meta.url);

const mib = Number(process.env.BENCH_TRANSFER_MIB || 200);
const bytes = mib * 1048576;
const runs = Number(process.env.BENCH_RUNS || 3);
const goalMBps = 40;
// Of the bare windows' binary messages; the chunks' base64 allows 0.75 at most.
const goalRatio = 0.65;
const ticksPerSec = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const mbps = (secs) => bytes / 1e6 / secs;

const statOf = (pid) => readStat(`/proc/${pid}/stat`);

// The app's process and the web-engine processes under it, by kind:
// { app: [pid], renderer: [pid...], other: [pid...] }.
function processTree(rootPid) {
  const all = processes();
  const byPid = new Map(all.map((p) => [p.pid, p]));
  const tree = { app: [rootPid], renderer: [], other: [] };
  for (const pid of descendants(all, rootPid)) {
    if (pid !== rootPid) tree[isRenderer(byPid.get(pid), byPid) ? 'renderer' : 'other'].push(pid);
  }
  return tree;
}

const statusKiB = (pid, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);

// The peak (VmHWM) and present (VmRSS) resident memory of the app's process
// and of its largest renderer.
function peaks(rootPid) {
  const tree = processTree(rootPid);
  const max = (pids, field) => pids.reduce((m, pid) => Math.max(m, statusKiB(pid, field)), 0);
  return {
    app: max(tree.app, 'VmHWM'),
    renderer: max(tree.renderer, 'VmHWM'),
    appNow: max(tree.app, 'VmRSS'),
    rendererNow: max(tree.renderer, 'VmRSS'),
  };
}

// CPU ticks so far of each thread of the window, by process kind and thread
// name (threads of one name summed): "renderer/WebRTC_Network" -> ticks.
function threadTicks(rootPid) {
  const tree = processTree(rootPid);
  const out = new Map();
  for (const [kind, pids] of Object.entries(tree)) {
    for (const pid of pids) {
      let tasks = [];
      try {
        tasks = readdirSync(`/proc/${pid}/task`);
      } catch {
        continue;
      }
      for (const task of tasks) {
        try {
          const t = readStat(`/proc/${pid}/task/${task}/stat`);
          const name = `${kind}/${t.name}`;
          out.set(name, (out.get(name) ?? 0) + t.ticks);
        } catch {
          /* ended while being read */
        }
      }
    }
  }
  return out;
}

// The busiest threads between two threadTicks readings: "name 0.42" (cores).
function busiest(before, after, secs, count = 5) {
  return Array.from(after, ([name, t]) => [name, (t - (before.get(name) ?? 0)) / ticksPerSec / secs])
    .sort((x, y) => y[1] - x[1])
    .slice(0, count)
    .map(([name, cores]) => `${name} ${cores.toFixed(2)}`)
    .join(', ');
}

function ticks(rootPid) {
  const tree = processTree(rootPid);
  const sum = (pids) => pids.reduce((s, pid) => s + statOf(pid).ticks, 0);
  return { app: sum(tree.app), renderer: sum(tree.renderer), other: sum(tree.other) };
}

// The renderer's JavaScript heap as its engine counts it (MiB used), after
// a full collection when `collect`.
async function jsHeap(page, collect) {
  const cdp = await page.target().createCDPSession();
  try {
    if (collect) await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    return usedSize / 1048576;
  } finally {
    await cdp.detach();
  }
}

const homes = [tempDir('tarnwick-bench-home-a-'), tempDir('tarnwick-bench-home-b-')];
const shareDir = join(homes[0], 'out');
const source = join(shareDir, 'payload.bin');
execFileSync('mkdir', ['-p', shareDir]);
const fd = openSync(source, 'w');
const block = Buffer.alloc(1 << 20);
for (let i = 0; i < mib; i += 1) writeSync(fd, randomFillSync(block));
closeSync(fd);

const pair = await startLinkedPair(
  { username: 'alice-bench', displayName: 'alice' },
  { username: 'bob-bench', displayName: 'bob' },
  { env: homes.map((HOME) => ({ HOME })) },
);
const { A, B, alice, bob } = pair;
const bare = await startBarePair().catch(async (err) => {
  await stopLinkedPair({ node: pair.node, apps: [A, B], profiles: [alice, bob] });
  throw err;
});
const sourceHash = createHash('sha256').update(readFileSync(source)).digest('hex');

// One transfer of the file from alice to bob: the seconds from bob's
// accept to the last chunk in and to "complete", with the CPU the windows
// used meanwhile. The received file is checked and removed.
async function transferOnce() {
  await inNet(A, (n, to, path) => n.context().sendFileOffer(to, path), bob.peerId, source);
  const fileId = await waitInNet(B, 'the offer', (n) => n.context().fileOffers.at(-1)?.fileId);
  // Bob's page notes when the last chunk is in and when the file is named.
  await inNet(B, (n, id) => {
    window.__benchTimes = {};
    const net = n.session.network;
    const stop = net.subscribe(() => {
      const t = net.getContext().fileTransfers.get(id);
      if (!t) return;
      const times = window.__benchTimes;
      if (t.receivedChunks === t.totalChunks && times.lastChunk === undefined) times.lastChunk = performance.now();
      if (t.status === 'complete' && times.complete === undefined) {
        times.complete = performance.now();
        times.savedPath = t.savedPath;
      }
      if (t.status === 'error') times.error = true;
      if (times.complete !== undefined || times.error) stop?.();
    });
  }, fileId);
  const cpu0 = [ticks(A.proc.pid), ticks(B.proc.pid)];
  const threads0 = [threadTicks(A.proc.pid), threadTicks(B.proc.pid)];
  const w0 = process.hrtime.bigint();
  const accepted = await inNet(B, (n, from, id) => {
    window.__benchTimes.accepted = performance.now();
    n.context().acceptFileOffer(from, id);
    return true;
  }, alice.peerId, fileId);
  if (!accepted) throw new Error('the accept did not run');
  const times = await waitInNet(B, 'the transfer to complete', () => {
    const t = window.__benchTimes;
    if (t.error) return { error: true };
    return t.complete === undefined ? null : t;
  });
  const wall = Number(process.hrtime.bigint() - w0) / 1e9;
  const cpu1 = [ticks(A.proc.pid), ticks(B.proc.pid)];
  const threads1 = [threadTicks(A.proc.pid), threadTicks(B.proc.pid)];
  if (times.error) throw new Error('the transfer ended in "error"');
  if (createHash('sha256').update(readFileSync(times.savedPath)).digest('hex') !== sourceHash) throw new Error('the received file differs from the source');
  rmSync(times.savedPath);
  return {
    fileId,
    secs: (times.complete - times.accepted) / 1000,
    chunksSecs: (times.lastChunk - times.accepted) / 1000,
    load: loadNow(),
    wall,
    cpu: [cpu0, cpu1],
    threads: [threads0, threads1],
  };
}

// Self time of a page's CPU profile by function, heaviest first: "name
// file:line ms".
function heaviest(profile, count = 14) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = new Map();
  profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
  for (const [id, us] of dt) {
    const { functionName, url, lineNumber } = byId.get(id).callFrame;
    const name = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + us);
  }
  return Array.from(self).sort((a, b) => b[1] - a[1]).slice(0, count).map(([n, us]) => `${n} ${(us / 1000).toFixed(0)} ms`);
}

async function profiledTransfer(dir) {
  const sessions = await Promise.all([A.page, B.page].map((p) => p.target().createCDPSession()));
  for (const cdp of sessions) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const run = await transferOnce();
  execFileSync('mkdir', ['-p', dir]);
  for (const [cdp, name] of [[sessions[0], 'sending'], [sessions[1], 'receiving']]) {
    const { profile } = await cdp.send('Profiler.stop');
    await cdp.detach();
    writeSync(openSync(join(dir, `transfer-${name}.cpuprofile`), 'w'), JSON.stringify(profile));
    console.log(`  profiled transfer (${mbps(run.secs).toFixed(1)} MB/s, ${run.load}), ${name} page, self time:`);
    for (const line of heaviest(profile)) console.log(`    ${line}`);
  }
}

// The bare windows' channel carrying the file's bytes in `form`: seconds,
// with the CPU of the sending and the receiving window's threads.
async function bareOnce(form, queueBytes) {
  const before = [threadTicks(bare.from.proc.pid), threadTicks(bare.to.proc.pid)];
  const secs = await channelCeiling(bare.from, bare.to, { total: bytes, form, queueBytes });
  return { secs, load: loadNow(), threads: [before, [threadTicks(bare.from.proc.pid), threadTicks(bare.to.proc.pid)]] };
}

try {
  // The source made readable the way a share hands a file to a peer.
  for (const [name, args] of [
    ['db_add_share', { id: 'bench', rootPath: shareDir, label: 'bench' }],
    ['db_grant_share_access', { shareId: 'bench', peerId: bob.peerId }],
    ['share_resolve_file', { shareId: 'bench', peerId: bob.peerId, relPath: 'payload.bin' }],
  ]) {
    const r = await A.invoke(name, args);
    if (r.err) throw new Error(`${name}: ${r.err}`);
  }
  await sleep(5000);
  if (process.env.BENCH_PROFILE_DIR) await profiledTransfer(process.env.BENCH_PROFILE_DIR);
  const ceilingQueue = Number(process.env.BENCH_CEILING_QUEUE_MIB || 8) * 1048576;
  const idle = [peaks(A.proc.pid), peaks(B.proc.pid)];
  const heapIdle = await jsHeap(B.page, true);

  // By turns: the bare windows' binary messages, the transfer, the chunks'
  // text between the bare windows.
  const binary = [];
  const transfers = [];
  const text = [];
  for (let i = 0; i < runs; i += 1) {
    binary.push(await bareOnce('binary', ceilingQueue));
    transfers.push(await transferOnce());
    text.push(await bareOnce('chunk', ceilingQueue));
  }
  await sleep(5000);
  const after = [peaks(A.proc.pid), peaks(B.proc.pid)];
  const heapAfter = await jsHeap(B.page, false);
  const heapCollected = await jsHeap(B.page, true);
  const afterCollection = peaks(B.proc.pid);

  const m = (list, key) => median(list.map((r) => r[key]));
  const loads = (list) => list.map((r) => r.load.replace('load ', '')).join(', ');
  const secs = m(transfers, 'secs');
  const chunksSecs = m(transfers, 'chunksSecs');
  const binarySecs = m(binary, 'secs');
  const textSecs = m(text, 'secs');
  const ratio = binarySecs / secs;
  // A chunk crosses the channel as base64 in a JSON message: 4/3 of its bytes and the envelope.
  const wireFactor = (JSON.stringify({ type: 'file-chunk', fileId: transfers[0].fileId, chunkIndex: 1000, totalChunks: 3200, data: 'A'.repeat(87384) }).length) / 65536;
  const mbpsText = (s) => `${mbps(s).toFixed(1).padStart(8)} MB/s`;
  const each = (list) => list.map((r) => mbps(r.secs).toFixed(1)).join(', ');

  console.log(`bench/transfer: ${mib} MiB from one window to another over the data channel, medians of ${runs} runs (each run's figure and load average in brackets)`);
  console.log(`  accept to "complete"              ${mbpsText(secs)}  (${secs.toFixed(2)} s; ${each(transfers)} MB/s; load ${loads(transfers)})  goal >= ${goalMBps} MB/s: ${mbps(secs) >= goalMBps ? 'met' : 'NOT met'} (${(mbps(secs) / goalMBps).toFixed(2)}x of the goal)`);
  console.log(`    accept to the last chunk in     ${mbpsText(chunksSecs)}  (${chunksSecs.toFixed(2)} s)`);
  console.log(`    writing and naming after it     ${(secs - chunksSecs).toFixed(2).padStart(8)} s`);
  console.log(`  two bare windows' channel alone (${ceilingQueue / 1048576} MiB queue), ${mib} MiB, by turns with the transfers:`);
  console.log(`    64 KiB binary messages          ${mbpsText(binarySecs)}  (${each(binary)} MB/s; load ${loads(binary)})`);
  console.log(`    the chunks' own text            ${mbpsText(textSecs)}  of file bytes, x${wireFactor.toFixed(3)} on the wire  (${each(text)} MB/s; load ${loads(text)})`);
  console.log(
    `  transfer / bare binary: ${ratio.toFixed(2)} (goal >= ${goalRatio}: ${ratio >= goalRatio ? 'met' : 'NOT met'}; base64 chunks allow 0.75); run by run ${transfers.map((t, i) => (binary[i].secs / t.secs).toFixed(2)).join(', ')}`,
  );
  console.log(
    `  transfer / bare chunk text: ${(textSecs / secs).toFixed(2)}; run by run ${transfers.map((t, i) => (text[i].secs / t.secs).toFixed(2)).join(', ')}; counting the bytes the chunks put on the channel, transfer / bare binary ${(ratio * wireFactor).toFixed(2)}`,
  );
  const first = transfers[0];
  console.log(`  CPU during the first transfer (cores, over ${first.wall.toFixed(1)} s):`);
  for (const [name, i] of [['alice (sending)', 0], ['bob (receiving)', 1]]) {
    const used = (k) => ((first.cpu[1][i][k] - first.cpu[0][i][k]) / ticksPerSec / first.wall).toFixed(2);
    console.log(`    ${name.padEnd(16)} app ${used('app')}  renderer ${used('renderer')}  other web engine ${used('other')}`);
  }
  console.log('  the busiest threads (cores), during the first transfer and the bare windows\' binary channel before it:');
  for (const [name, i] of [['alice', 0], ['bob', 1]]) {
    console.log(`    ${name.padEnd(6)} transfer: ${busiest(first.threads[0][i], first.threads[1][i], first.wall)}`);
    console.log(`    ${''.padEnd(6)} bare:     ${busiest(binary[0].threads[0][i], binary[0].threads[1][i], binary[0].secs)}`);
  }
  // The core-seconds a run takes, beside the bare windows carrying the same
  // bytes by turns with it: what the work costs, which the wall time mixes
  // with the waits for a core.
  const cpuSecs = (before, after) => new Map(Array.from(after, ([name, t]) => [name, (t - (before.get(name) ?? 0)) / ticksPerSec]));
  const side = (list, i) => list.map((r) => cpuSecs(r.threads[0][i], r.threads[1][i]));
  const total = (m) => Array.from(m.values()).reduce((a, b) => a + b, 0);
  const medianTotal = (maps) => median(maps.map(total));
  console.log('  CPU time a run takes (core-seconds, medians; all threads of each window\'s processes):');
  for (const [name, list] of [['transfer', transfers], ['bare binary', binary], ['bare chunk text', text]]) {
    console.log(`    ${name.padEnd(16)} sending ${medianTotal(side(list, 0)).toFixed(1).padStart(5)}  receiving ${medianTotal(side(list, 1)).toFixed(1).padStart(5)}`);
  }
  // Threads by what the transfer takes beyond the bare windows' chunk text.
  const beyond = (i) => {
    const ours = side(transfers, i);
    const bareText = side(text, i);
    const names = new Set([...ours.flatMap((m) => Array.from(m.keys())), ...bareText.flatMap((m) => Array.from(m.keys()))]);
    return Array.from(names, (n) => [n, median(ours.map((m) => m.get(n) ?? 0)), median(bareText.map((m) => m.get(n) ?? 0))])
      .sort((x, y) => y[1] - y[2] - (x[1] - x[2]))
      .slice(0, 6)
      .map(([n, a, b]) => `${n} ${a.toFixed(1)} (${b.toFixed(1)})`)
      .join(', ');
  };
  console.log(`    the threads the transfer takes most beyond the bare chunk text (its core-seconds, the bare windows' in brackets):`);
  console.log(`      sending   ${beyond(0)}`);
  console.log(`      receiving ${beyond(1)}`);
  const mb = (kib) => (kib / 1024).toFixed(0);
  const signed = (v) => `${v >= 0 ? '+' : ''}${Math.round(v)}`;
  console.log(`  resident memory, idle before -> 5 s idle after the ${runs} transfers (peak VmHWM in brackets):`);
  for (const [name, i] of [['alice', 0], ['bob', 1]]) {
    const line = (k) => `${mb(idle[i][`${k}Now`])} -> ${mb(after[i][`${k}Now`])} MiB (${signed((after[i][`${k}Now`] - idle[i][`${k}Now`]) / 1024)}) [peak ${mb(idle[i][k])} -> ${mb(after[i][k])}]`;
    console.log(`    ${name.padEnd(6)} app ${line('app')}; renderer ${line('renderer')}`);
  }
  console.log(`    bob's renderer after a full collection ${mb(afterCollection.rendererNow)} MiB (${signed((afterCollection.rendererNow - idle[1].rendererNow) / 1024)} on idle before)`);
  console.log(`  bob's JavaScript heap: ${heapIdle.toFixed(0)} MiB idle before, ${heapAfter.toFixed(0)} MiB 5 s after the transfers, ${heapCollected.toFixed(0)} MiB after a full collection`);
} finally {
  await bare.stop();
  await stopLinkedPair({ node: pair.node, apps: [A, B], profiles: [alice, bob] });
}
