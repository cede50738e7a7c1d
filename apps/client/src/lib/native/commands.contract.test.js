// @vitest-environment node
// The interface's commands against the native command table, name by name and
// key by key. `make test` sets TARNWICK_REQUIRE_NATIVE=1 after building, so
// there a missing binary fails; a plain `npm run test:web` without a build
// skips this file.
import { describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { interfaceCommandTable } from '../../testing/command-table.js';
import { exchangedRowWrites } from '../net/sync-push.js';
import { rowWriteCommands } from './store-schema.js';

const root = fileURLToPath(new URL('../../../../../', import.meta.url));
const binary = process.env.TARNWICK_BIN
  ? join(dirname(process.env.TARNWICK_BIN), 'tarnwick-cmd')
  : join(root, 'build', 'bin', 'tarnwick-cmd');
const required = process.env.TARNWICK_REQUIRE_NATIVE === '1';
const present = existsSync(binary);

function nativeCommandTable() {
  const dataDir = mkdtempSync(join(tmpdir(), 'tarnwick-contract-'));
  try {
    const out = execFileSync(binary, ['--list-commands'], { encoding: 'utf8', env: { ...process.env, TARNWICK_DATA_DIR: dataDir } });
    return JSON.parse(out);
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
}

describe.skipIf(!present && !required)(`native command table (${binary})`, () => {
  it('matches the interface\'s commands in names and argument keys', () => {
    expect(present, `${binary} is missing: build it first (make build)`).toBe(true);
    const native = nativeCommandTable();
    const ours = Object.fromEntries(Object.entries(interfaceCommandTable()).map(([name, { keys }]) => [name, keys]));
    const drift = {
      missingInInterface: Object.keys(native).filter((name) => !(name in ours)),
      unknownToNative: Object.keys(ours).filter((name) => !(name in native)),
      differentKeys: Object.keys(ours)
        .filter((name) => name in native && JSON.stringify(native[name]) !== JSON.stringify(ours[name]))
        .map((name) => ({ command: name, native: native[name], interface: ours[name] })),
    };
    expect(drift).toEqual({ missingInInterface: [], unknownToNative: [], differentKeys: [] });
  });

  it('names as writers of the replicated tables only commands of both tables, each pushed after by its function', () => {
    const native = nativeCommandTable();
    const ours = interfaceCommandTable();
    expect(rowWriteCommands.filter((name) => !(name in native))).toEqual([]);
    expect(rowWriteCommands.map((name) => ours[name]?.functionName)).toEqual(exchangedRowWrites);
  });
});
