// What tries to leave the namespace. netns.sh routes everything that is not
// for the namespace itself to the far end of its veth pair, a dead end; the
// recorder (egress-recorder.py) listens there and sees each such packet,
// name lookups included (the namespace's resolver sits behind that end).
//
//   const egress = await recordEgress();
//   ... start the node and windows, use them ...
//   assert.deepEqual(egress.outside([node.host, namespaceAddress]), []);
//   await egress.stop();
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inNetworkNamespace } from './namespace.js';
import { debianPython, lines } from './process.js';
import { keep } from './started.js';
import { waitFor } from './wait.js';

export const deadEndInterface = 'tw-e2e1';
const recorder = join(dirname(fileURLToPath(import.meta.url)), 'egress-recorder.py');

// Starts recording; resolves once the recorder listens. The handle:
//   packets()               every packet so far, as the recorder describes it
//   outside(allowed, from)  those from index `from` on whose destination is
//                           not in `allowed` (addresses)
//   stop()            ends the recording
export async function recordEgress() {
  if (!inNetworkNamespace()) throw new Error('recordEgress runs inside the namespace of enterNetworkNamespace');
  const proc = spawn(debianPython, [recorder, deadEndInterface], { stdio: ['ignore', 'pipe', 'pipe'] });
  const packets = [];
  let ready = false;
  let errors = '';
  lines(proc, (line) => {
    const record = JSON.parse(line);
    if (record.ready) ready = true;
    else packets.push(record);
  });
  proc.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const stop = async () => {
    forget();
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
  };
  const forget = keep({ what: 'the egress recorder', running: () => proc.exitCode === null && proc.signalCode === null, stop });
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`the egress recorder exited: ${errors}`);
    return ready;
  }, 'the egress recorder', { timeout: 15000, interval: 20 });

  return {
    packets: () => packets.slice(),
    outside: (allowed = [], from = 0) => packets.slice(from).filter((p) => !allowed.includes(p.dst)),
    stop,
  };
}
