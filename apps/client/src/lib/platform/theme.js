// Theme and font choices, applied to the root element.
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

// `root` is the document's root element.
export function createTheme({ storage, root }) {
  const getStoredTheme = () => (storage.read(THEME_KEY) === 'light' ? 'light' : 'dark');

  function applyTheme(theme) {
    root.classList.toggle('dark', theme === 'dark');
  }

  function toggleTheme() {
    const next = getStoredTheme() === 'dark' ? 'light' : 'dark';
    storage.write(THEME_KEY, next);
    applyTheme(next);
    return next;
  }

  const getFontChoices = () => ({ heading: fontId(storage.read(FONT_HEADING_KEY)), body: fontId(storage.read(FONT_BODY_KEY)) });

  function applyFonts() {
    const { heading, body } = getFontChoices();
    root.style.setProperty('--font-heading', stackOf(heading));
    root.style.setProperty('--font-body', stackOf(body));
  }

  function setHeadingFont(id) {
    storage.write(FONT_HEADING_KEY, id);
    applyFonts();
  }

  function setBodyFont(id) {
    storage.write(FONT_BODY_KEY, id);
    applyFonts();
  }

  return { getStoredTheme, applyTheme, toggleTheme, getFontChoices, applyFonts, setHeadingFont, setBodyFont };
}
