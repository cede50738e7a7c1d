// Fixes for the web view's Chromium 102 after the CSS build.
//
// Chromium 102 has no color-mix(), and the colour utilities with an opacity
// (bg-primary/15) mix a token that only exists at run time, which Lightning
// CSS cannot lower. Without this step such a utility falls back to the full,
// opaque colour. After the build, every custom property holding a hex colour
// also gets its channels (--x-rgb: r g b) and alpha (--x-a), aliases follow
// their target, and each color-mix(in oklab, var(--x) N%, transparent) becomes
// rgb(var(--x-rgb) / calc(var(--x-a) * N / 100)), which this Chromium draws.

const hexDecl = /--([\w-]+):\s*#([0-9a-fA-F]{3,8})(?=\s*[;}])/g;
const aliasDecl = /--([\w-]+):\s*var\(--([\w-]+)\)(?=\s*[;}])/g;
const mix = /color-mix\(in oklab,\s*var\(--([\w-]+)\)\s+([\d.]+)%,\s*transparent\)/g;
const supportsMix = /@supports \(color:\s*color-mix\(in lab,\s*red,\s*red\)\)\s*\{/g;

export function hexChannels(hex) {
  let h = hex;
  if (h.length === 3 || h.length === 4) h = h.split('').map((c) => c + c).join('');
  if (h.length !== 6 && h.length !== 8) return null;
  const n = (i) => parseInt(h.slice(i, i + 2), 16);
  const alpha = h.length === 8 ? Math.round((n(6) / 255) * 1000) / 1000 : 1;
  return { rgb: `${n(0)} ${n(2)} ${n(4)}`, alpha };
}

// The end of the block that starts right after `open` (the index past "{").
function blockEnd(css, open) {
  let depth = 1;
  for (let i = open; i < css.length; i += 1) {
    if (css[i] === '{') depth += 1;
    else if (css[i] === '}') {
      depth -= 1;
      if (depth === 0) return i;
    }
  }
  return -1;
}

export function lowerAlphaColours(css) {
  const colours = new Set();
  let out = css.replace(hexDecl, (whole, name, hex) => {
    const c = hexChannels(hex);
    if (!c) return whole;
    colours.add(name);
    return `${whole};--${name}-rgb:${c.rgb};--${name}-a:${c.alpha}`;
  });
  // Aliases of aliases: repeat until no new name joins.
  for (let grew = true; grew; ) {
    grew = false;
    aliasDecl.lastIndex = 0;
    for (const [, name, target] of out.matchAll(aliasDecl)) {
      if (colours.has(target) && !colours.has(name)) {
        colours.add(name);
        grew = true;
      }
    }
  }
  out = out.replace(aliasDecl, (whole, name, target) =>
    colours.has(name) && colours.has(target)
      ? `${whole};--${name}-rgb:var(--${target}-rgb);--${name}-a:var(--${target}-a)`
      : whole,
  );
  const rewrite = (text) =>
    text.replace(mix, (whole, name, pct) =>
      colours.has(name) ? `rgb(var(--${name}-rgb) / calc(var(--${name}-a) * ${Number(pct) / 100}))` : whole,
    );
  // A block guarded by color-mix support is opened to every browser once no
  // color-mix is left in it.
  let result = '';
  let at = 0;
  supportsMix.lastIndex = 0;
  for (let m = supportsMix.exec(out); m; m = supportsMix.exec(out)) {
    const open = m.index + m[0].length;
    const end = blockEnd(out, open);
    if (end < 0) break;
    const body = rewrite(out.slice(open, end));
    result += out.slice(at, m.index);
    result += body.includes('color-mix') ? `${m[0]}${body}}` : `@supports (color:rgb(0 0 0 / 50%)){${body}}`;
    at = end + 1;
    supportsMix.lastIndex = end + 1;
  }
  result += out.slice(at);
  return rewrite(result);
}

// The translate utilities set the translate property, which this Chromium
// does not have (104 and later); a transform moves the element the same way.
// An element that also needs rotate or scale utilities is not covered.
export function lowerTranslate(css) {
  return css.replace(
    /(^|[;{])translate:var\(--tw-translate-x\) var\(--tw-translate-y\)/g,
    '$1transform:translate(var(--tw-translate-x),var(--tw-translate-y))',
  );
}

// A stylesheet that holds a layer statement (@layer a; or @layer a, b;) and
// a @media rule stalls this Chromium's page process for good in every later
// document of that process that takes the sheet from its memory cache (a
// reload, a second load of the interface): the process spins and the page
// never draws. An empty layer block declares the layer in the same place,
// so the cascade order stays, and does not stall it.
const layerStatement = /@layer\s+([\w.-]+(?:\s*,\s*[\w.-]+)*)\s*;/g;

export function layerStatementsAsBlocks(css) {
  return css.replace(layerStatement, (_whole, names) =>
    names
      .split(',')
      .map((name) => `@layer ${name.trim()}{}`)
      .join(''),
  );
}

// Vite plugin: applies the steps to every emitted stylesheet.
export function cssAlphaFallback() {
  return {
    name: 'tarnwick-css-alpha-fallback',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === 'asset' && file.fileName.endsWith('.css')) {
          file.source = layerStatementsAsBlocks(lowerTranslate(lowerAlphaColours(String(file.source))));
        }
      }
    },
  };
}
