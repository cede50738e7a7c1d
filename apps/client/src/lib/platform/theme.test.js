import { beforeEach, describe, expect, it } from 'vitest';
import { FONT_BODY_KEY, FONT_HEADING_KEY, THEME_KEY, applyFonts, applyTheme, fontOptions, getFontChoices, getStoredTheme, setHeadingFont, toggleTheme } from './theme.js';

const root = document.documentElement;

beforeEach(() => {
  localStorage.clear();
  root.className = '';
  root.removeAttribute('style');
});

describe('theme', () => {
  it.each([
    [null, 'dark'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['purple', 'dark'],
  ])('stored %j reads as %s', (stored, want) => {
    if (stored) localStorage.setItem(THEME_KEY, stored);
    expect(getStoredTheme()).toBe(want);
  });

  it('toggles between the two and applies the class', () => {
    applyTheme('dark');
    expect(root.classList.contains('dark')).toBe(true);
    expect(toggleTheme()).toBe('light');
    expect(root.classList.contains('dark')).toBe(false);
    expect(localStorage.getItem(THEME_KEY)).toBe('light');
    expect(toggleTheme()).toBe('dark');
    expect(root.classList.contains('dark')).toBe(true);
  });
});

describe('fonts', () => {
  it('apply the stored stacks, and the sans stack for an unknown id', () => {
    localStorage.setItem(FONT_HEADING_KEY, 'comic');
    localStorage.setItem(FONT_BODY_KEY, 'geist');
    applyFonts();
    expect(getFontChoices()).toEqual({ heading: 'sans', body: 'geist' });
    expect(root.style.getPropertyValue('--font-heading')).toBe(fontOptions[0].stack);
    expect(root.style.getPropertyValue('--font-body')).toBe('"Geist Variable", system-ui, sans-serif');
    setHeadingFont('serif');
    expect(root.style.getPropertyValue('--font-heading')).toBe('Georgia, Cambria, "Times New Roman", Times, serif');
  });
});
