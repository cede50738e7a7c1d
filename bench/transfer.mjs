// A file transfer between two real windows (build/bin/tarnwick, accepted
// contacts, a real tarnwick-node) in a namespace of its own, as the
// end-to-end tests run them: 200 MiB from alice to bob, timed from bob's
// accept to his "complete" (the file written and named in his save folder),
// split at the last chunk's arrival. Beside it the raw ceiling of the same
// web view's data channel: two peer connections in one page, 64 KiB binary
// messages, the same 1 MiB queue threshold. The CPU each process group used
// during the transfer tells where the time goes; the peak resident memory
// (VmHWM) of each window's app and renderer processes is read once the
// windows idle before the transfer and again after it.
//
// BENCH_TRANSFER_MIB  size of the file (default 200)
import { createHash, randomFillSync } from 'node:crypto';
import { closeSync, openSync, readFileSync, writeSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { enterNetworkNamespace, sleep, tempDir } from '../tests/e2e/harness/index.js';
import { inNet, startLinkedPair, stopLinkedPair, waitInNet } from '../tests/e2e/net-window.js';
import { descendants, isRenderer, processes, readStat } from './processes.mjs';

await enterNetworkNamespace(import.meta.url);

const mib = Number(process.env.BENCH_TRANSFER_MIB || 200);
const bytes = mib * 1048576;
const goalMBps = 40;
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

function ticks(rootPid) {
  const tree = processTree(rootPid);
  const sum = (pids) => pids.reduce((s, pid) => s + statOf(pid).ticks, 0);
  return { app: sum(tree.app), renderer: sum(tree.renderer), other: sum(tree.other) };
}

// In one page: two peer connections joined in it, 64 KiB binary messages as
// fast as a 1 MiB queue allows; MB/s until the far side had every byte.
function rawCeiling(page, total) {
  return page.evaluate(async (count) => {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const channel = a.createDataChannel('raw', { ordered: true });
    channel.binaryType = 'arraybuffer';
    const got = new Promise((resolve) => {
      b.ondatachannel = (e) => {
        let received = 0;
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = (m) => {
          received += m.data.byteLength;
          if (received >= count) resolve(performance.now());
        };
      };
    });
    const opened = new Promise((resolve) => (channel.onopen = resolve));
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    await opened;
    channel.bufferedAmountLowThreshold = 1048576;
    const chunk = new Uint8Array(65536);
    const t0 = performance.now();
    for (let sent = 0; sent < count; sent += chunk.length) {
      if (channel.bufferedAmount > 1048576) await new Promise((r) => channel.addEventListener('bufferedamountlow', r, { once: true }));
      channel.send(chunk);
    }
    const t1 = await got;
    a.close();
    b.close();
    return (t1 - t0) / 1000;
  }, total);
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
  const idle = [peaks(A.proc.pid), peaks(B.proc.pid)];

  await inNet(A, (n, to, path) => n.context().sendFileOffer(to, path), bob.peerId, source);
  const fileId = await waitInNet(B, 'the offer', (n) => n.context().fileOffers[0]?.fileId);
  // Bob's page notes when the last chunk is in and when the file is named.
  await inNet(B, (n, id) => {
    window.__benchTimes = {};
    const net = n.session.network;
    net.subscribe(() => {
      const t = net.getContext().fileTransfers.get(id);
      if (!t) return;
      const times = window.__benchTimes;
      if (t.receivedChunks === t.totalChunks && times.lastChunk === undefined) times.lastChunk = performance.now();
      if (t.status === 'complete' && times.complete === undefined) times.complete = performance.now();
      if (t.status === 'error') times.error = true;
    });
  }, fileId);
  const cpu0 = [ticks(A.proc.pid), ticks(B.proc.pid)];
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
  if (times.error) throw new Error('the transfer ended in "error"');
  await sleep(5000);
  const after = [peaks(A.proc.pid), peaks(B.proc.pid)];

  const saved = join(homes[1], 'tarnwick', 'payload.bin');
  const same = createHash('sha256').update(readFileSync(saved)).digest('hex') === createHash('sha256').update(readFileSync(source)).digest('hex');
  if (!same) throw new Error('the received file differs from the source');

  const secs = (times.complete - times.accepted) / 1000;
  const chunksSecs = (times.lastChunk - times.accepted) / 1000;
  const rawSecs = await rawCeiling(A.page, bytes);

  const verdict = mbps(secs) >= goalMBps ? 'met' : 'NOT met';
  console.log(`bench/transfer: ${mib} MiB from one window to another over the data channel`);
  console.log(`  accept to "complete"              ${mbps(secs).toFixed(1).padStart(8)} MB/s  goal >= ${goalMBps} MB/s: ${verdict} (${(mbps(secs) / goalMBps).toFixed(2)}x of the goal)`);
  console.log(`    accept to the last chunk in     ${mbps(chunksSecs).toFixed(1).padStart(8)} MB/s  (${chunksSecs.toFixed(2)} s)`);
  console.log(`    writing and naming the file     ${(secs - chunksSecs).toFixed(2).padStart(8)} s`);
  console.log(`  raw data channel in one page      ${mbps(rawSecs).toFixed(1).padStart(8)} MB/s  (64 KiB binary messages, 1 MiB queue)`);
  // A chunk crosses the channel as base64 in a JSON message: 4/3 of its bytes and the envelope.
  const wireFactor = (JSON.stringify({ type: 'file-chunk', fileId: fileId, chunkIndex: 1000, totalChunks: 3200, data: 'A'.repeat(87384) }).length) / 65536;
  console.log(`  ratio transfer / raw channel: ${(rawSecs / secs).toFixed(2)}; counting the bytes the chunks put on the channel (x${wireFactor.toFixed(3)}): ${((rawSecs / chunksSecs) * wireFactor).toFixed(2)}`);
  console.log(`  CPU during the transfer (cores, over ${wall.toFixed(1)} s):`);
  for (const [name, i] of [['alice (sending)', 0], ['bob (receiving)', 1]]) {
    const used = (k) => ((cpu1[i][k] - cpu0[i][k]) / ticksPerSec / wall).toFixed(2);
    console.log(`    ${name.padEnd(16)} app ${used('app')}  renderer ${used('renderer')}  other web engine ${used('other')}`);
  }
  console.log('  peak resident memory (VmHWM), idle before -> after the transfer, and resident after 5 s idle:');
  for (const [name, i] of [['alice', 0], ['bob', 1]]) {
    const mb = (kib) => (kib / 1024).toFixed(0);
    const growth = (k) => Math.round((after[i][k] - idle[i][k]) / 1024);
    const line = (k) => `${mb(idle[i][k])} -> ${mb(after[i][k])} MiB (${growth(k) >= 0 ? '+' : ''}${growth(k)}), now ${mb(after[i][`${k}Now`])}`;
    console.log(`    ${name.padEnd(6)} app ${line('app')}; renderer ${line('renderer')}`);
  }
} finally {
  await stopLinkedPair({ node: pair.node, apps: [A, B], profiles: [alice, bob] });
}
