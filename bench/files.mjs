// Reads a file in 262144-byte chunks through read_file_chunk and writes it
// back through save_file_chunk (headless runner, one call per line), against
// `cat FILE >/dev/null` and `cp` of the same file. The difference is the
// price of the base64 and JSON crossing. Size: BENCH_FILES_MIB (default 200).
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { mkdtempSync, openSync, writeSync, closeSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const runner = process.argv[2];
const mib = Number(process.env.BENCH_FILES_MIB || 200);
const CHUNK = 262144;
const dir = mkdtempSync(join(tmpdir(), 'tarnwick-bench-files-'));
const src = join(dir, 'source.bin');
const out = join(dir, 'out', 'copy.bin');

function makeSource() {
  const fd = openSync(src, 'w');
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

try {
  makeSource();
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
} finally {
  rmSync(dir, { recursive: true, force: true });
}
