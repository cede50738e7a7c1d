// The scripted agent peer (agent.py beside this file) as a test starts it:
//
//   const agent = await startAgent({ nodeUrl: node.url, claim: 'accept' });
//   agent.peerId                        its identity's peer id
//   await agent.next('claim', (e) => e.accepted)   the first such event
//   agent.events()                      every event so far
//   agent.tell({ send: message })       a command (a line on its input)
//   await agent.stop()
//
// Options: claim 'accept' (default), 'refuse' (with `reason`) or 'ignore';
// seed (64 hex digits) for a fixed identity; keyExchange false for links
// that never prove who is on them. It runs on Debian's Python, which has
// aiortc, websockets and cryptography.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { debianPython, lines } from '../harness/process.js';
import { waitFor } from '../harness/wait.js';

const script = join(dirname(fileURLToPath(import.meta.url)), 'agent.py');

export async function startAgent({ nodeUrl, claim = 'accept', reason, seed, name = 'agent', keyExchange = true }) {
  const args = ['-u', script, '--node', nodeUrl, '--claim', claim, '--name', name];
  if (reason !== undefined) args.push('--reason', reason);
  if (seed) args.push('--seed', seed);
  if (!keyExchange) args.push('--no-key-exchange');
  const proc = spawn(debianPython, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const seen = [];
  let stderr = '';
  lines(proc, (line) => {
    try {
      seen.push(JSON.parse(line));
    } catch {
      /* a stray line of a library */
    }
  });
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));

  function next(event, test = () => true, { timeout = 90000 } = {}) {
    return waitFor(() => {
      if (proc.exitCode !== null) throw new Error(`the agent exited: ${stderr.slice(-2000)}`);
      return seen.find((e) => e.event === event && test(e));
    }, `the agent's ${event} event`, { timeout });
  }

  const registered = await next('registered', () => true, { timeout: 30000 }).catch((err) => {
    proc.kill('SIGKILL');
    throw err;
  });
  return {
    peerId: registered.peerId,
    events: () => seen.slice(),
    next,
    tell: (command) => proc.stdin.write(`${JSON.stringify(command)}\n`),
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}
