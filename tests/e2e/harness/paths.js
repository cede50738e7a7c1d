import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const binDir = process.env.TARNWICK_BIN ? dirname(process.env.TARNWICK_BIN) : join(repoRoot, 'build', 'bin');
export const appBinary = process.env.TARNWICK_BIN ?? join(binDir, 'tarnwick');
export const cmdBinary = join(binDir, 'tarnwick-cmd');
export const nodeBinary = join(binDir, 'tarnwick-node');
