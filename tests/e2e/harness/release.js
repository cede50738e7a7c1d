// A release server for the updater (tests/update/release_server.py over
// the build's test certificate) and releases signed with the committed
// test key, for the app built with the tests' updater settings
// (build/bin/tarnwick-update-test: https://127.0.0.1:8443).
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, writeFileSync, appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { binDir, repoRoot } from './paths.js';
import { debianPython } from './process.js';
import { tempDir } from './profile.js';
import { keep } from './started.js';

export const updateTestBinary = join(binDir, 'tarnwick-update-test');
export const releasePort = 8443;
const certDir = join(repoRoot, 'build', 'update-test');
const testKey = join(repoRoot, 'tests', 'update', 'test-key.sec');

// Serves `root` on 127.0.0.1:8443 until stop().
export async function startReleaseServer(root) {
  const proc = spawn(debianPython, [
    join(repoRoot, 'tests', 'update', 'release_server.py'),
    '--root', root, '--cert', join(certDir, 'server.pem'), '--key', join(certDir, 'server.key'),
    '--port', String(releasePort), '--watch-stdin',
  ], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const stop = async () => {
    forget();
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
  };
  const forget = keep({ what: 'the release server', running: () => proc.exitCode === null && proc.signalCode === null, stop });
  await new Promise((resolve, reject) => {
    proc.stdout.once('data', resolve);
    proc.once('exit', (code) => reject(new Error(`the release server ended (${code})`)));
  });
  return { stop };
}

// A copy of the app with the tests' updater settings and the CRDT
// extension, in a fresh folder: {root, appDir, binary}.
export function copyOfTheBuild() {
  const root = tempDir('tarnwick-update-copy-');
  const appDir = join(root, 'bin');
  mkdirSync(appDir);
  cpSync(updateTestBinary, join(appDir, 'tarnwick-update-test'));
  cpSync(join(binDir, 'extensions'), join(appDir, 'extensions'), { recursive: true });
  return { root, appDir, binary: join(appDir, 'tarnwick-update-test') };
}

// Publishes under `serveRoot` version `version` of `appDir` with the file
// `marker` added, signed with the test key as "tarnwick <signedVersion>"
// (a release's own version unless told); `tamper` changes the package
// after signing.
export function publishRelease(serveRoot, { version, appDir, marker, tamper = false, signedVersion = version }) {
  const source = tempDir('tarnwick-release-');
  cpSync(appDir, source, { recursive: true });
  writeFileSync(join(source, marker), version);
  const pkg = join(serveRoot, `tarnwick-${version}.tar.gz`);
  execFileSync('tar', ['-czf', pkg, '-C', source, '.']);
  execFileSync('minisign', ['-S', '-s', testKey, '-m', pkg, '-t', `tarnwick ${signedVersion}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (tamper) appendFileSync(pkg, 'tampered');
  const manifest = {
    version,
    notes: `tarnwick ${version}`,
    pub_date: new Date().toISOString(),
    platforms: {
      'linux-x86_64': {
        url: `https://127.0.0.1:${releasePort}/tarnwick-${version}.tar.gz`,
        signature: readFileSync(`${pkg}.minisig`).toString('base64'),
      },
    },
  };
  mkdirSync(join(serveRoot, 'releases'), { recursive: true });
  writeFileSync(join(serveRoot, 'releases', 'latest.json'), JSON.stringify(manifest));
}
