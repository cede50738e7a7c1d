// The discovery node of a test: build/bin/tarnwick-node on a loopback port,
// started, stopped, killed and started again on the same port.
import { spawn } from 'node:child_process';
import { nodeBinary } from './paths.js';
import { keep, lineRecord } from './started.js';
import { waitFor } from './wait.js';

// GET /health of a node's HTTP address: {nodes, peers}.
export async function health(httpUrl) {
  const res = await fetch(`${httpUrl}/health`);
  if (!res.ok) throw new Error(`health answered ${res.status}`);
  return res.json();
}

export function waitForHealth(httpUrl, { timeout = 15000 } = {}) {
  return waitFor(() => health(httpUrl), `${httpUrl}/health`, { timeout, interval: 50 });
}

// Starts a node. Options:
//   host          listening address (default 127.0.0.1)
//   port          listening port (default: a free one, chosen by the node)
//   args          further tarnwick-node options, e.g. ['--ping-interval', '500']
//   testControls  switch on the loopback /admin endpoints (default true)
// Resolves once /health answers, with the handle described below. The node
// is on the harness's list (started.js) from its start to the file's end:
// a failure prints its last lines, and the file's end stops it.
export async function startNode({ host = '127.0.0.1', port = 0, args = [], testControls = true } = {}) {
  const record = lineRecord(200);
  const handle = {
    host,
    port,
    args,
    proc: null,
    output: { stdout: '', stderr: '' },
    get url() { return `ws://${this.host}:${this.port}`; },
    get httpUrl() { return `http://${this.host}:${this.port}`; },
    // stdout and stderr so far, every line "[node] ..."
    log() { return this.output.stdout + this.output.stderr; },
    health() { return health(this.httpUrl); },
    waitForPeers(n, { timeout = 30000 } = {}) {
      return waitFor(async () => (await this.health()).peers === n, `${n} peer(s) on the node`, { timeout });
    },
    waitForLog(pattern, { timeout = 30000 } = {}) {
      return waitFor(() => pattern.test(this.log()), `node log ${pattern}`, { timeout });
    },
    // POST /admin/<name>?<params> with an optional text body; the JSON answer.
    async control(name, params = {}, body = '') {
      const query = new URLSearchParams(Object.entries(params).filter(([, v]) => v !== undefined).map(([k, v]) => [k, String(v)]));
      const res = await fetch(`${this.httpUrl}/admin/${name}?${query}`, { method: 'POST', body });
      const answer = await res.json();
      if (!res.ok) throw new Error(`control ${name}: ${answer.error}`);
      return answer;
    },
    setPinging(enabled) { return this.control('ping', { enabled: enabled ? 1 : 0 }); },
    // 'normal', 'never' or 'bad-nonce', for registrations from now on
    setChallenge(mode) { return this.control('challenge', { mode }); },
    // Sends text, unchecked, as one frame to the peer's sessions (all, or one device).
    inject(peerId, text, { deviceId } = {}) { return this.control('inject', { peer: peerId, device: deviceId }, text); },
    closePeer(peerId, { deviceId, code } = {}) { return this.control('close', { peer: peerId, device: deviceId, code }); },
    // SIGTERM, and wait for the exit.
    stop() { return stopProcess(this, 'SIGTERM'); },
    // SIGKILL: the node vanishes without closing its sockets.
    kill() { return stopProcess(this, 'SIGKILL'); },
    // Stops (or kills) the node and starts it again on the same port.
    async restart({ kill = false } = {}) {
      await (kill ? this.kill() : this.stop());
      await launch(this, testControls, record);
      return this;
    },
  };
  keep({
    get what() { return `tarnwick-node ${handle.host}:${handle.port}`; },
    running: () => handle.proc !== null && handle.proc.exitCode === null && handle.proc.signalCode === null,
    stop: () => handle.stop(),
    lastLines: (n) => record.lines(n),
  });
  await launch(handle, testControls, record);
  return handle;
}

async function launch(handle, testControls, record) {
  const argv = ['--listen', `${handle.host}:${handle.port}`, ...(testControls ? ['--test-controls'] : []), ...handle.args];
  const from = handle.output.stdout.length;
  const proc = spawn(nodeBinary, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  handle.proc = proc;
  handle.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  proc.stdout.on('data', (d) => {
    handle.output.stdout += d;
    record.add('out', d);
  });
  proc.stderr.on('data', (d) => {
    handle.output.stderr += d;
    record.add('err', d);
  });
  // With port 0 the node chose one; it names it on its first line.
  const listening = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`tarnwick-node exited: ${handle.log()}`);
    return /listening on \S+:(\d+) as /.exec(handle.output.stdout.slice(from));
  }, 'tarnwick-node to listen', { timeout: 15000, interval: 20 }).catch((err) => {
    proc.kill('SIGKILL');
    throw new Error(`${err.message}\n${handle.log()}`);
  });
  handle.port = Number(listening[1]);
  await waitForHealth(handle.httpUrl);
}

async function stopProcess(handle, signal) {
  const { proc } = handle;
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return handle.exited;
  proc.kill(signal);
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  const result = await handle.exited;
  clearTimeout(timer);
  return result;
}
