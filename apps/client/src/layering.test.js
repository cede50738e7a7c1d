// The interface's layers, checked as the native build checks its own: every
// import of a module of ours must name a module of its own part or of a part
// in a lower layer. Parts in one layer stand side by side and import none of
// each other. Sync stands above messaging because it carries messaging's
// records between devices (it reads their shape and their ids); messaging and
// files only tell the other devices that something changed, through the push
// notice in net, below both. Test files and the test helpers (testing/) may
// import anything.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));

// Lowest first; each entry is a layer of one or more parts (a folder or a
// file under src/).
const layers = [
  ['styles'],
  ['lib/platform'],
  ['lib/native'],
  ['lib/net'],
  ['lib/previews', 'lib/calls', 'lib/files', 'lib/messaging'],
  ['lib/sync'],
  ['lib/protocol'],
  ['lib/session.js'],
  ['components'],
  ['screens', 'build'],
  ['App.jsx'],
  ['main.jsx'],
];

const importPattern = /\b(?:import|export)\s[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|\bimport\s*\(?\s*['"]([^'"]+)['"]/g;

// The relative specifiers a module's text imports from.
function importsOf(text) {
  return [...text.matchAll(importPattern)].map((m) => m[1] ?? m[2]).filter((s) => s.startsWith('.'));
}

function partOf(path) {
  for (const [rank, parts] of layers.entries()) {
    for (const part of parts) if (path === part || path.startsWith(`${part}/`)) return { part, rank };
  }
  return null;
}

// Each import of `modules` ({ path: text }, paths relative to src/) that runs
// back up the layers, across a layer, or into a part no layer declares.
function layerFaults(modules) {
  const faults = [];
  for (const [path, text] of Object.entries(modules)) {
    const from = partOf(path);
    for (const specifier of importsOf(text)) {
      const target = relative(here, resolve(here, dirname(path), specifier));
      const to = partOf(target);
      if (!from || !to) faults.push(`${path} imports ${specifier}: ${from ? target : path} is in no declared layer`);
      else if (from.part !== to.part && to.rank >= from.rank) faults.push(`${path} (${from.part}) imports ${specifier} (${to.part}), which is not below it`);
    }
  }
  return faults;
}

function interfaceModules(folder = here, found = {}) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    const name = relative(here, path);
    if (entry.isDirectory()) {
      if (name !== 'testing') interfaceModules(path, found);
    } else if (/\.jsx?$/.test(entry.name) && !/\.test\.jsx?$/.test(entry.name)) {
      found[name] = readFileSync(path, 'utf8');
    }
  }
  return found;
}

describe('the interface layers', () => {
  it('no module imports one of a higher layer, of a sibling part, or of an undeclared part', () => {
    expect(layerFaults(interfaceModules())).toEqual([]);
  });

  it('every declared part names something under src/', () => {
    const names = new Set(readdirSync(here).concat(readdirSync(join(here, 'lib')).map((n) => `lib/${n}`)));
    expect(layers.flat().filter((part) => !names.has(part))).toEqual([]);
  });

  it.each([
    ['an import from a lower layer', { 'lib/net/a.js': "import { x } from '../platform/log.js';" }, []],
    ['an import inside its own part', { 'lib/sync/a.js': "import { y } from './parts.js';" }, []],
    ['a side-effect import of styles', { 'main.jsx': "import './styles/index.css';" }, []],
    ['an import back up, over several lines', { 'lib/net/a.js': "import {\n  a,\n  b,\n} from '../sync/push.js';" },
      ['lib/net/a.js (lib/net) imports ../sync/push.js (lib/sync), which is not below it']],
    ['a re-export from a sibling part', { 'lib/messaging/a.js': "export { f } from '../files/x.js';" },
      ['lib/messaging/a.js (lib/messaging) imports ../files/x.js (lib/files), which is not below it']],
    ['a dynamic import back up', { 'lib/platform/a.js': "const m = await import('../protocol/network.js');" },
      ['lib/platform/a.js (lib/platform) imports ../protocol/network.js (lib/protocol), which is not below it']],
    ['an import of a part no layer declares', { 'lib/net/a.js': "import { z } from '../elsewhere/z.js';" },
      ['lib/net/a.js imports ../elsewhere/z.js: lib/elsewhere/z.js is in no declared layer']],
  ])('the check: %s', (_name, modules, faults) => {
    expect(layerFaults(modules)).toEqual(faults);
  });
});
