// Reads a file in 262144-byte chunks through read_file_chunk and writes it
// back through save_file_chunk (headless runner, one call per line), against
// `cat FILE >/dev/null` and `cp` of the same file. The difference is the
// price of the base64 and JSON crossing. Then the same commands in
// 65536-byte chunks through the real window (build/bin/tarnwick under the X
// server of a namespace of its own, as the end-to-end tests run it), timed
// inside the page, the file made readable the way a share hands a file to a
// peer: through the bridge's JSON text one call at a time, then with the
// chunk's text apart from the JSON text (invokeChunk, as the file transfer
// calls them) one at a time and with 16 calls in flight. Goal: at least
// 200 MB/s each way. Size: BENCH_FILES_MIB (default 200), in the window
// BENCH_FILES_WINDOW_MIB (default 100).
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { mkdtempSync, openSync, writeSync, closeSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { enterNetworkNamespace, startApp } from '../tests/e2e/harness/index.js';

await enterNetworkNamespace(import.meta.url);

const runner = process.argv[2];
const mib = Number(process.env.BENCH_FILES_MIB || 200);
const windowMib = Number(process.env.BENCH_FILES_WINDOW_MIB || 100);
const CHUNK = 262144;
const WINDOW_CHUNK = 65536;
// Calls in flight at once on the chunk path, as the file transfer keeps them.
const IN_FLIGHT = 16;
const GOAL_MBPS = 200;
const dir = mkdtempSync(join(tmpdir(), 'tarnwick-bench-files-'));
const src = join(dir, 'source.bin');
const out = join(dir, 'out', 'copy.bin');

function makeSource(path, mib) {
  const fd = openSync(path, 'w');
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < mib; i++) writeSync(fd, randomFillSync(block));
  closeSync(fd);
}

function timed(fn) {
  const t = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t) / 1e9;
}

function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

async function throughCommands() {
  mkdirSync(join(dir, 'out'));
  const child = spawn(runner, ['--grant-file', src], {
    env: { ...process.env, TARNWICK_DATA_DIR: join(dir, 'profile') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (line.startsWith('{')) waiting.shift()(JSON.parse(line));
  });
  const call = (name, args) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(`${name} ${JSON.stringify(args)}\n`);
    });

  let readSecs = 0;
  let writeSecs = 0;
  for (let offset = 0; ; offset += CHUNK) {
    let t = process.hrtime.bigint();
    const r = await call('read_file_chunk', { path: src, offset, length: CHUNK });
    readSecs += Number(process.hrtime.bigint() - t) / 1e9;
    if (r.err) throw new Error(r.err);
    if (r.ok === '') break;
    t = process.hrtime.bigint();
    const w = await call('save_file_chunk', { path: out, chunkBase64: r.ok, append: offset > 0, baseDir: join(dir, 'out') });
    writeSecs += Number(process.hrtime.bigint() - t) / 1e9;
    if (w.err) throw new Error(w.err);
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  return { readSecs, writeSecs };
}

// read_file_chunk and save_file_chunk through the window's bridge: each
// chunk read, then written back, one call at a time as a transfer does.
async function throughWindow() {
  const shareDir = join(dir, 'share');
  const outDir = join(dir, 'window-out');
  mkdirSync(shareDir);
  mkdirSync(outDir);
  const source = join(shareDir, 'source.bin');
  makeSource(source, windowMib);
  const app = await startApp({ dataDir: join(dir, 'window-profile') });
  try {
    // A share is served to an unlocked identity's accepted contacts and its
    // own other devices: the bench resolves the file as one of the latter.
    const made = await app.invoke('setup_identity', { username: 'bench', password: 'correct horse battery staple', displayName: 'bench' });
    if (made.err) throw new Error(`setup_identity: ${made.err}`);
    const info = await app.invoke('get_identity_info', {});
    if (info.err) throw new Error(`get_identity_info: ${info.err}`);
    const peer = info.ok.public_key;
    for (const [name, args] of [
      ['db_add_share', { id: 'bench', rootPath: shareDir, label: 'bench' }],
      ['db_grant_share_access', { shareId: 'bench', peerId: peer, perms: 'read' }],
      ['share_resolve_file', { shareId: 'bench', peerId: peer, relPath: 'source.bin' }],
    ]) {
      const r = await app.invoke(name, args);
      if (r.err) throw new Error(`${name}: ${r.err}`);
    }
    const copy = join(outDir, 'copy.bin');
    const viaChannel = join(outDir, 'apart.bin');
    const times = await app.page.evaluate(
      async (path, out, outChunk, base, chunk, size, depth) => {
        const ipc = window.__TARNWICK_IPC__;
        // Each chunk read, then written back, one call at a time.
        async function copyOneByOne(call, target) {
          let read = 0;
          let write = 0;
          for (let offset = 0; ; offset += chunk) {
            let t = performance.now();
            const b64 = await call('read_file_chunk', { path, offset, length: chunk });
            read += performance.now() - t;
            if (b64 === '') break;
            t = performance.now();
            await call('save_file_chunk', { path: target, chunkBase64: b64, append: offset > 0, baseDir: base });
            write += performance.now() - t;
          }
          return { read: read / 1000, write: write / 1000 };
        }
        // The whole file read with `depth` calls in flight, then written the
        // same way (the calls run in the order they were made).
        async function copyInFlight(call, target) {
          const count = Math.ceil(size / chunk);
          const parts = new Array(count);
          let next = 0;
          let t = performance.now();
          const reader = async () => {
            while (next < count) {
              const i = next++;
              parts[i] = await call('read_file_chunk', { path, offset: i * chunk, length: chunk });
            }
          };
          await Promise.all(Array.from({ length: depth }, reader));
          const read = performance.now() - t;
          t = performance.now();
          const writes = [];
          for (let i = 0; i < count; i++) {
            writes.push(call('save_file_chunk', { path: target, chunkBase64: parts[i], append: i > 0, baseDir: base }));
            if (writes.length >= depth) await writes.shift();
          }
          await Promise.all(writes);
          return { read: read / 1000, write: (performance.now() - t) / 1000 };
        }
        const bridge = await copyOneByOne(ipc.invoke, out);
        const apart = await copyOneByOne(ipc.invokeChunk, outChunk);
        const inFlight = await copyInFlight(ipc.invokeChunk, outChunk);
        // The bridge's own cost per call: a call that carries next to nothing.
        const small = [];
        for (let i = 0; i < 201; i++) {
          const t = performance.now();
          await ipc.invoke('db_get_shares', {});
          small.push(performance.now() - t);
        }
        small.sort((a, b) => a - b);
        return { ...bridge, apart, inFlight, smallCall: small[100] / 1000 };
      },
      source,
      copy,
      viaChannel,
      outDir,
      WINDOW_CHUNK,
      windowMib << 20,
      IN_FLIGHT,
    );
    if (sha256(viaChannel) !== sha256(source)) throw new Error('the copy written with the chunk apart differs from the source');
    if (sha256(copy) !== sha256(source)) throw new Error('the copy written through the window differs from the source');
    spawnSync('cat', [source], { stdio: ['ignore', 'ignore', 'inherit'] });
    const catSecs = timed(() => spawnSync('sh', ['-c', `cat "${source}" >/dev/null`], { stdio: 'inherit' }));
    return { ...times, catSecs };
  } finally {
    await app.stop();
  }
}

try {
  makeSource(src, mib);
  // Warm the page cache for every contender alike.
  spawnSync('cat', [src], { stdio: ['ignore', 'ignore', 'inherit'] });
  const catSecs = timed(() => spawnSync('sh', ['-c', `cat "${src}" >/dev/null`], { stdio: 'inherit' }));
  const cpSecs = timed(() => spawnSync('cp', [src, join(dir, 'cp.bin')], { stdio: 'inherit' }));
  const { readSecs, writeSecs } = await throughCommands();
  if (sha256(out) !== sha256(src)) throw new Error('the copy written through save_file_chunk differs from the source');

  const mbps = (s) => (mib * 1.048576) / s;  // MB (10^6 bytes) per second
  const row = (label, s) => console.log(`  ${label.padEnd(38)} ${mbps(s).toFixed(1).padStart(9)} MB/s`);
  console.log(`bench/files: ${mib} MiB in ${CHUNK}-byte chunks`);
  row('read_file_chunk (base64 + JSON)', readSecs);
  row('cat > /dev/null', catSecs);
  row('save_file_chunk (base64 + JSON)', writeSecs);
  row('read_file_chunk + save_file_chunk', readSecs + writeSecs);
  row('cp', cpSecs);
  console.log(`  ratio read / cat:        ${(readSecs / catSecs).toFixed(1)}x slower`);
  console.log(`  ratio read+save / cp:    ${((readSecs + writeSecs) / cpSecs).toFixed(1)}x slower`);

  const w = await throughWindow();
  const wmbps = (s) => (windowMib * 1.048576) / s;
  const verdict = (s) => `goal >= ${GOAL_MBPS} MB/s: ${wmbps(s) >= GOAL_MBPS ? 'met' : 'NOT met'} (${(wmbps(s) / GOAL_MBPS).toFixed(2)}x of the goal)`;
  console.log(`bench/files: the window's bridge, ${windowMib} MiB in ${WINDOW_CHUNK}-byte chunks`);
  const line = (label, secs) => console.log(`  ${label.padEnd(38)} ${wmbps(secs).toFixed(1).padStart(9)} MB/s  ${verdict(secs)}`);
  line('read_file_chunk through the bridge', w.read);
  line('save_file_chunk through the bridge', w.write);
  line('read, chunk apart, one at a time', w.apart.read);
  line('save, chunk apart, one at a time', w.apart.write);
  line(`read, chunk apart, ${IN_FLIGHT} in flight`, w.inFlight.read);
  line(`save, chunk apart, ${IN_FLIGHT} in flight`, w.inFlight.write);
  console.log(`  ${'cat > /dev/null'.padEnd(38)} ${wmbps(w.catSecs).toFixed(1).padStart(9)} MB/s`);
  console.log(`  ratio bridge read / cat: ${(w.read / w.catSecs).toFixed(1)}x slower`);
  const chunks = Math.ceil((windowMib << 20) / WINDOW_CHUNK);
  const us = (secs) => ((secs / chunks) * 1e6).toFixed(0);
  console.log(`  per chunk, chunk apart, ${IN_FLIGHT} in flight: read ${us(w.inFlight.read)} us, save ${us(w.inFlight.write)} us`);
  console.log(`  per chunk through the bridge: read ${us(w.read)} us, save ${us(w.write)} us; ` +
    `a call carrying nothing (db_get_shares, median) ${(w.smallCall * 1e6).toFixed(0)} us`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
