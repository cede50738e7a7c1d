import { describe, expect, it } from 'vitest';
import { hexChannels, layerStatementsAsBlocks, lowerAlphaColours, lowerTranslate } from './css-alpha-fallback.js';

describe('alpha colours for a browser without color-mix', () => {
  it('splits hex colours into channels and alpha', () => {
    expect(hexChannels('6178f7')).toEqual({ rgb: '97 120 247', alpha: 1 });
    expect(hexChannels('fff')).toEqual({ rgb: '255 255 255', alpha: 1 });
    expect(hexChannels('c9cddb1f')).toEqual({ rgb: '201 205 219', alpha: 0.122 });
    expect(hexChannels('12345')).toBeNull();
  });

  it('rewrites guarded mixes of tokens and their aliases, and opens the guard', () => {
    const css =
      ':root{--primary:#6178f7;--border:#c9cddb1f;--surface-1:var(--card)}.dark{--card:#14161d}' +
      '.bg-primary\\/15{background-color:var(--primary)}' +
      '@supports (color:color-mix(in lab, red, red)){.bg-primary\\/15{background-color:color-mix(in oklab, var(--primary) 15%, transparent)}}' +
      '@supports (color:color-mix(in lab, red, red)){.x{color:color-mix(in oklab, var(--surface-1) 70%, transparent)}}';
    const out = lowerAlphaColours(css);
    expect(out).toContain('--primary:#6178f7;--primary-rgb:97 120 247;--primary-a:1');
    expect(out).toContain('--border-a:0.122');
    expect(out).toContain('--surface-1:var(--card);--surface-1-rgb:var(--card-rgb);--surface-1-a:var(--card-a)');
    expect(out).toContain(
      '@supports (color:rgb(0 0 0 / 50%)){.bg-primary\\/15{background-color:rgb(var(--primary-rgb) / calc(var(--primary-a) * 0.15))}}',
    );
    expect(out).toContain('rgb(var(--surface-1-rgb) / calc(var(--surface-1-a) * 0.7))');
    expect(out).not.toContain('color-mix');
  });

  it('leaves a guard in place while a mix it cannot lower remains', () => {
    const css = '@supports (color:color-mix(in lab, red, red)){::placeholder{color:color-mix(in oklab, currentcolor 50%, transparent)}}';
    expect(lowerAlphaColours(css)).toBe(css);
  });
});

describe('translate utilities', () => {
  it('move by transform', () => {
    expect(lowerTranslate('.a{--tw-translate-x:50%;translate:var(--tw-translate-x) var(--tw-translate-y)}')).toBe(
      '.a{--tw-translate-x:50%;transform:translate(var(--tw-translate-x),var(--tw-translate-y))}',
    );
  });
});

describe('layer statements for a browser whose cached sheets stall on them', () => {
  it('declares each layer of a statement as an empty block, in order, and leaves layer blocks alone', () => {
    const css = '@layer theme{:root{--x:1}}@layer components;@layer a, b.c,d;@media (min-width:40rem){@layer utilities{.c{max-width:40rem}}}';
    expect(layerStatementsAsBlocks(css)).toBe(
      '@layer theme{:root{--x:1}}@layer components{}@layer a{}@layer b.c{}@layer d{}@media (min-width:40rem){@layer utilities{.c{max-width:40rem}}}',
    );
  });
});
