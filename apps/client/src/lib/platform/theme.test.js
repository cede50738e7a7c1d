import { beforeEach, describe, expect, it } from 'vitest';
import { FONT_BODY_KEY, FONT_HEADING_KEY, THEME_KEY, createTheme, fontOptions } from './theme.js';
import { createMemoryStorage } from './storage.js';

let storage;
let root;
let theme;

beforeEach(() => {
  storage = createMemoryStorage();
  root = document.createElement('html');
  theme = createTheme({ storage, root });
});

describe('theme', () => {
  it.each([
    [null, 'dark'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['purple', 'dark'],
  ])('stored %j reads as %s', (stored, want) => {
    if (stored) storage.write(THEME_KEY, stored);
    expect(theme.getStoredTheme()).toBe(want);
  });

  it('toggles between the two and applies the class', () => {
    theme.applyTheme('dark');
    expect(root.classList.contains('dark')).toBe(true);
    expect(theme.toggleTheme()).toBe('light');
    expect(root.classList.contains('dark')).toBe(false);
    expect(storage.read(THEME_KEY)).toBe('light');
    expect(theme.toggleTheme()).toBe('dark');
    expect(root.classList.contains('dark')).toBe(true);
  });
});

describe('fonts', () => {
  it('apply the stored stacks, and the sans stack for an unknown id', () => {
    storage.write(FONT_HEADING_KEY, 'comic');
    storage.write(FONT_BODY_KEY, 'geist');
    theme.applyFonts();
    expect(theme.getFontChoices()).toEqual({ heading: 'sans', body: 'geist' });
    expect(root.style.getPropertyValue('--font-heading')).toBe(fontOptions[0].stack);
    expect(root.style.getPropertyValue('--font-body')).toBe('"Geist Variable", system-ui, sans-serif');
    theme.setHeadingFont('serif');
    expect(root.style.getPropertyValue('--font-heading')).toBe('Georgia, Cambria, "Times New Roman", Times, serif');
  });
});
