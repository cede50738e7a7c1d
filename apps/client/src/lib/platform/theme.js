// Theme and font choices, applied to the root element.
import { readKey, writeKey } from './storage.js';

export const THEME_KEY = 'tarnwick:theme';
export const FONT_HEADING_KEY = 'tarnwick:font-heading';
export const FONT_BODY_KEY = 'tarnwick:font-body';

export const fontOptions = [
  { id: 'sans', label: 'Sans', stack: 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif' },
  { id: 'geist', label: 'Geist', stack: '"Geist Variable", system-ui, sans-serif' },
  {
    id: 'mono',
    label: 'Mono',
    stack: 'ui-monospace, "SF Mono", "Cascadia Mono", "Segoe UI Mono", "Liberation Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace',
  },
  { id: 'serif', label: 'Serif', stack: 'Georgia, Cambria, "Times New Roman", Times, serif' },
];

function fontId(stored) {
  return fontOptions.some((f) => f.id === stored) ? stored : 'sans';
}

function stackOf(id) {
  return (fontOptions.find((f) => f.id === id) ?? fontOptions[0]).stack;
}

export function getStoredTheme() {
  return readKey(THEME_KEY) === 'light' ? 'light' : 'dark';
}

export function applyTheme(theme) {
  document.documentElement.classList.toggle('dark', theme === 'dark');
}

export function toggleTheme() {
  const next = getStoredTheme() === 'dark' ? 'light' : 'dark';
  writeKey(THEME_KEY, next);
  applyTheme(next);
  return next;
}

export function getFontChoices() {
  return { heading: fontId(readKey(FONT_HEADING_KEY)), body: fontId(readKey(FONT_BODY_KEY)) };
}

export function applyFonts() {
  const { heading, body } = getFontChoices();
  const root = document.documentElement.style;
  root.setProperty('--font-heading', stackOf(heading));
  root.setProperty('--font-body', stackOf(body));
}

export function setHeadingFont(id) {
  writeKey(FONT_HEADING_KEY, id);
  applyFonts();
}

export function setBodyFont(id) {
  writeKey(FONT_BODY_KEY, id);
  applyFonts();
}
