// Every end-to-end test file runs in network and process namespaces of its
// own (see netns.sh): its node, X server, app windows and driver see only
// each other, on 127.0.0.1 and 10.200.0.1, so files run side by side and
// nothing reaches past the namespace.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const namespaceAddress = '10.200.0.1';
const marker = 'TARNWICK_E2E_NETNS';
const helper = join(dirname(fileURLToPath(import.meta.url)), 'netns.sh');

export function inNetworkNamespace() {
  return process.env[marker] === '1';
}

// Call at the top of a test file, before any test is declared:
//   await enterNetworkNamespace(import.meta.url);
// Outside a namespace it runs the file again inside one, with the same node
// flags (so the test runner reads the inner run's report as its own), and
// exits with the inner run's status; it never returns there. Inside, it
// returns at once.
export async function enterNetworkNamespace(testFileUrl) {
  if (inNetworkNamespace()) return { address: namespaceAddress, display: process.env.DISPLAY };
  const file = fileURLToPath(testFileUrl);
  const args = ['--net', '--pid', '--fork', '--mount-proc', '--kill-child'];
  // Without root, a user namespace gives the rights to set up the network.
  if (process.getuid?.() !== 0) args.unshift('--map-root-user');
  args.push('--', 'bash', helper, process.execPath, ...process.execArgv, file, ...process.argv.slice(2));
  const child = spawn('unshare', args, { stdio: 'inherit', env: { ...process.env, [marker]: '1' } });
  const forward = (signal) => child.kill(signal);
  for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(s, forward);
  const code = await new Promise((resolve) => {
    child.once('error', (err) => {
      console.error(`cannot enter a network namespace (unshare): ${err.message}`);
      resolve(1);
    });
    child.once('exit', (status, signal) => resolve(status ?? (signal ? 1 : 0)));
  });
  process.exit(code);
}
