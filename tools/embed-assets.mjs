// Turns the built web interface into the native asset table: every file
// Brotli-compressed, linked into the program by an assembler .incbin, and a
// C++ table of paths. Files are rewritten only when their content changed,
// so an unchanged interface does not relink the program.
import { readdirSync, readFileSync, writeFileSync, mkdirSync, existsSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { createHash } from 'node:crypto';

const [, , distArg, outArg] = process.argv;
if (!distArg || !outArg) {
  console.error('usage: embed-assets.mjs DIST_DIR OUT_DIR');
  process.exit(2);
}
const dist = resolve(distArg);
const out = resolve(outArg);
mkdirSync(join(out, 'assets'), { recursive: true });

function walk(dir) {
  const found = [];
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) found.push(...walk(p));
    else found.push(p);
  }
  return found;
}

function writeIfChanged(path, data) {
  if (existsSync(path) && readFileSync(path).equals(Buffer.from(data))) return false;
  writeFileSync(path, data);
  return true;
}

const files = walk(dist);
let changed = false;
const entries = files.map((file, i) => {
  const raw = readFileSync(file);
  const digest = createHash('sha256').update(raw).digest('hex');
  const br = join(out, 'assets', `${i}.br`);
  const digestFile = `${br}.sha256`;
  if (!existsSync(digestFile) || readFileSync(digestFile, 'utf8') !== digest || !existsSync(br)) {
    const packed = brotliCompressSync(raw, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
    });
    writeFileSync(br, packed);
    writeFileSync(digestFile, digest);
    changed = true;
  }
  return { path: '/' + relative(dist, file).split('\\').join('/'), br };
});

let asm = '.section .rodata\n';
entries.forEach((e, i) => {
  asm += `.global tw_asset_${i}\n.global tw_asset_${i}_end\n.balign 16\ntw_asset_${i}:\n.incbin "${e.br}"\ntw_asset_${i}_end:\n`;
});
asm += '.section .note.GNU-stack,"",@progbits\n';

let cpp = '// Generated from the built web interface; do not edit.\n#include "host/assets.h"\n\n';
entries.forEach((_, i) => {
  cpp += `extern "C" const unsigned char tw_asset_${i}[];\nextern "C" const unsigned char tw_asset_${i}_end[];\n`;
});
cpp += '\nconst AssetEntry kAssets[] = {\n';
entries.forEach((e, i) => {
  cpp += `    {${JSON.stringify(e.path)}, tw_asset_${i}, tw_asset_${i}_end},\n`;
});
cpp += '};\nconst size_t kAssetCount = ' + entries.length + ';\n';

changed = writeIfChanged(join(out, 'assets_blob.S'), asm) || changed;
changed = writeIfChanged(join(out, 'assets_table.cpp'), cpp) || changed;
if (changed || !existsSync(join(out, 'assets.stamp'))) writeFileSync(join(out, 'assets.stamp'), String(Date.now()));
console.log(`[assets] ${entries.length} files embedded`);
