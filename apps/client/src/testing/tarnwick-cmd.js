// An `invoke` for Vitest answered by a real `tarnwick-cmd` (the native core
// without a window) on its own profile: real database, extension and crypto.
// One long-running child per profile; calls are answered in the order made.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..');
export const tarnwickCmdBinary = process.env.TARNWICK_BIN
  ? join(dirname(process.env.TARNWICK_BIN), 'tarnwick-cmd')
  : join(root, 'build', 'bin', 'tarnwick-cmd');

export function tempProfile(prefix = 'tarnwick-vitest-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

/**
 * Starts `tarnwick-cmd` on `dataDir` (a fresh temporary profile when absent,
 * removed again by `stop`). Returns `{ invoke, dataDir, stop }`: `invoke(name,
 * args)` resolves with the command's value or rejects with its error text, as
 * the web view's invoke does; `stop()` ends the child and resolves once it exited.
 */
export function startTarnwickCmd({ dataDir } = {}) {
  if (!existsSync(tarnwickCmdBinary)) {
    throw new Error(`${tarnwickCmdBinary} is missing: build it first (make build)`);
  }
  const ownDir = !dataDir;
  const profile = dataDir ?? tempProfile();
  const child = spawn(tarnwickCmdBinary, [], {
    env: { ...process.env, TARNWICK_DATA_DIR: profile },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const pending = [];
  let stderr = '';
  let exited = null;
  const exit = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      exited = signal ?? code;
      const why = new Error(`tarnwick-cmd exited (${exited}) with calls unanswered: ${stderr.trim()}`);
      for (const call of pending.splice(0)) call.reject(why);
      resolve();
    });
  });
  // A write to a child that has gone fails with EPIPE; its calls are
  // rejected by the exit above, so the error itself tells nothing more.
  child.stdin.on('error', () => {});
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-4000);
  });
  child.stdout.setEncoding('utf8');
  // A large answer arrives in many small pieces: each is searched once.
  let partial = [];
  child.stdout.on('data', (chunk) => {
    let from = 0;
    let nl;
    while ((nl = chunk.indexOf('\n', from)) >= 0) {
      partial.push(chunk.slice(from, nl));
      const line = partial.join('');
      partial = [];
      from = nl + 1;
      if (!line.startsWith('{')) continue;
      const call = pending.shift();
      if (!call) continue;
      const answer = JSON.parse(line);
      if ('err' in answer) call.reject(answer.err);
      else call.resolve(answer.ok);
    }
    if (from < chunk.length) partial.push(chunk.slice(from));
  });

  function invoke(name, args) {
    // A session closed with its core may still finish a call it began.
    if (exited !== null || child.stdin.writableEnded) return Promise.reject(new Error(`tarnwick-cmd ${exited !== null ? `exited (${exited})` : 'is stopping'}`));
    return new Promise((resolve, reject) => {
      pending.push({ resolve, reject });
      child.stdin.write(`${name} ${JSON.stringify(args ?? {})}\n`);
    });
  }

  async function stop() {
    if (exited === null) {
      child.stdin.end();
      const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exit;
      clearTimeout(killer);
    }
    if (ownDir) rmSync(profile, { recursive: true, force: true });
  }

  return { invoke, dataDir: profile, stop };
}
