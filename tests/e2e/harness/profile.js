// Profiles (TARNWICK_DATA_DIR folders) prepared with tarnwick-cmd before a
// window opens them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { cmdBinary } from './paths.js';

export function tempDir(prefix = 'tarnwick-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// n distinct free ports: each stays bound until all are chosen, so no two
// come out the same.
export async function freePorts(n, host = '127.0.0.1') {
  const servers = [];
  try {
    for (let i = 0; i < n; i += 1) {
      const srv = createServer();
      servers.push(srv);
      await new Promise((resolve, reject) => {
        srv.once('error', reject);
        srv.listen(0, host, resolve);
      });
    }
    return servers.map((srv) => srv.address().port);
  } finally {
    await Promise.all(servers.map((srv) => new Promise((r) => srv.close(r))));
  }
}

export async function freePort(host = '127.0.0.1') {
  return (await freePorts(1, host))[0];
}

// Runs calls through the headless runner on a profile, in one process:
// [[name, args], ...] -> one {ok} or {err} per call.
export function runCommands(dataDir, calls) {
  const input = calls.map(([name, args]) => `${name} ${JSON.stringify(args ?? {})}`).join('\n') + '\n';
  // Sealing thousands of bodies answers with megabytes of hex.
  const out = execFileSync(cmdBinary, [], { input, env: { ...process.env, TARNWICK_DATA_DIR: dataDir }, maxBuffer: 512 * 1024 * 1024 });
  return out.toString().split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
}

// Calls on a prepared profile's unlocked identity: the answers' values in
// order; a call that fails throws with its error.
export function runUnlocked(profile, calls) {
  const answers = runCommands(profile.dataDir, [['unlock_identity', { password: profile.password }], ...calls]);
  const failed = answers.find((a) => !('ok' in a));
  if (failed) throw new Error(`${calls[0]?.[0]} failed: ${failed.err}`);
  return answers.slice(1).map((a) => a.ok);
}

// A profile with an identity: {dataDir, username, password, displayName,
// peerId, fingerprint}. A window opened on it shows the unlock screen.
export function prepareProfile({ username, password = 'correct horse battery staple', displayName = username, dataDir = tempDir() }) {
  const [made, info] = runCommands(dataDir, [
    ['setup_identity', { username, password, displayName }],
    ['get_identity_info', {}],
  ]);
  if (!('ok' in made)) throw new Error(`setup_identity failed: ${made.err}`);
  if (!info?.ok?.public_key) throw new Error(`get_identity_info failed: ${JSON.stringify(info)}`);
  return { dataDir, username, password, displayName, peerId: info.ok.public_key, fingerprint: info.ok.fingerprint };
}
