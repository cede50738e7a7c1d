// Every end-to-end test file runs in network and process namespaces of its
// own (see netns.sh): its node, X server, app windows and driver see only
// each other, on 127.0.0.1 and 10.200.0.1, so files run side by side and
// nothing reaches past the namespace.
import { spawn } from 'node:child_process';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { armFileEnd } from './file-end.js';

export const namespaceAddress = '10.200.0.1';
const marker = 'TARNWICK_E2E_NETNS';
const deadlineVar = 'TARNWICK_E2E_DEADLINE';
const limitVar = 'TARNWICK_E2E_FILE_LIMIT_MS';
const linkVar = 'TARNWICK_E2E_LINK_FD';
const helper = join(dirname(fileURLToPath(import.meta.url)), 'netns.sh');

// A test file has 9 minutes from its start to its end (the longest takes
// about 5 beside the others and a CPU hog on every core; each test has 5,
// file-end.js). node's test runner holds a file as a whole to its
// --test-timeout, and stops reporting what the file prints once that has
// passed: a shorter --test-timeout brings the file's limit down to 30 s
// before it, so that the file still says why it ended. A benchmark that
// enters a namespace has no limit.
const ownFileLimitMs = 9 * 60000;
// How long the namespace may outlive the file's limit, or a stop asked of
// it, before it is killed from outside: the run inside needs 20 s at most
// to print its windows' last lines, stop them and exit (file-end.js), and
// this still ends before the runner's --test-timeout.
const graceMs = 25000;

const isTestFile = (file) => /\.test\.[cm]?js$/.test(file);

function fileLimit() {
  const runner = Number(process.execArgv.find((a) => a.startsWith('--test-timeout='))?.split('=')[1]);
  return runner ? Math.min(ownFileLimitMs, Math.max(runner - 30000, 10000)) : ownFileLimitMs;
}

export function inNetworkNamespace() {
  return process.env[marker] === '1';
}

// `env` without what tells a process it runs inside a file's namespace: a
// test file started from there enters a namespace of its own.
export function envOutside(env = process.env) {
  const out = { ...env };
  for (const name of [marker, deadlineVar, limitVar, linkVar]) delete out[name];
  return out;
}

// Call at the top of a test file, before any test is declared:
//   await enterNetworkNamespace(import.meta.url);
// Outside a namespace it runs the file again inside one, with the same node
// flags (so the test runner reads the inner run's report as its own), and
// exits with the inner run's status; it never returns there. Inside, it
// arms the file's hard end (file-end.js) and returns at once.
export async function enterNetworkNamespace(testFileUrl) {
  const file = fileURLToPath(testFileUrl);
  if (inNetworkNamespace()) {
    const linkFd = process.env[linkVar];
    armFileEnd(file, {
      tests: isTestFile(file),
      deadline: Number(process.env[deadlineVar]) || undefined,
      limitMs: Number(process.env[limitVar]) || undefined,
      linkFd: linkFd ? Number(linkFd) : undefined,
    });
    return { address: namespaceAddress, display: process.env.DISPLAY };
  }
  const limitMs = isTestFile(file) ? fileLimit() : undefined;
  const deadline = limitMs ? Date.now() + limitMs : undefined;
  const args = ['--net', '--pid', '--fork', '--mount-proc', '--kill-child'];
  // Without root, a user namespace gives the rights to set up the network.
  if (process.getuid?.() !== 0) args.unshift('--map-root-user');
  args.push('--', 'bash', helper, process.execPath, ...process.execArgv, file, ...process.argv.slice(2));
  // Descriptor 3 of the inner run is a line to this process: a reason
  // written on it, or its end, tells the inner run to stop (file-end.js).
  const child = spawn('unshare', args, {
    stdio: ['inherit', 'inherit', 'inherit', 'pipe'],
    env: {
      ...process.env,
      [marker]: '1',
      [deadlineVar]: deadline ? String(deadline) : '',
      [limitVar]: limitMs ? String(limitMs) : '',
      [linkVar]: '3',
    },
  });
  const link = child.stdio[3];
  link.on('error', () => {});
  // unshare holds off SIGINT and SIGTERM while its child runs, and the
  // namespace's first process ignores what it has no handler for: only
  // SIGKILL of unshare ends the namespace (--kill-child passes it on).
  let killing = null;
  let killAt = Infinity;
  const killAfter = (ms, why) => {
    if (Date.now() + ms >= killAt) return;
    killAt = Date.now() + ms;
    clearTimeout(killing);
    killing = setTimeout(() => {
      process.stderr.write(`[e2e] ${basename(file)}: ${why}: killing its namespace\n`);
      child.kill('SIGKILL');
    }, ms);
    killing.unref();
  };
  const stop = (signal) => {
    link.end(`stopped by ${signal}\n`);
    killAfter(graceMs, `the run inside did not end ${graceMs / 1000} s after ${signal}`);
  };
  for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(s, stop);
  if (deadline) {
    const backstop = setTimeout(
      () => killAfter(0, `the run inside did not end ${graceMs / 1000} s after its time limit of ${limitMs / 1000} s`),
      deadline - Date.now() + graceMs,
    );
    backstop.unref();
  }
  const code = await new Promise((resolve) => {
    child.once('error', (err) => {
      console.error(`cannot enter a network namespace (unshare): ${err.message}`);
      resolve(1);
    });
    child.once('exit', (status, signal) => resolve(status ?? (signal ? 1 : 0)));
  });
  process.exit(code);
}
