// Copying to the clipboard, with the document's copy command where the
// clipboard refuses.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useApp } from './AppProvider.jsx';

export const copiedMs = 2000;

export async function copyText(text, { clipboard, document: doc }) {
  try {
    await clipboard.writeText(text);
    return;
  } catch {
    /* refused or missing: the copy command below */
  }
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  doc.body.appendChild(area);
  area.select();
  try {
    doc.execCommand('copy');
  } finally {
    area.remove();
  }
}

// [copied, copy(text)]: `copied` holds for 2 s after each copy, whether or
// not the copy went through.
export function useCopy() {
  const { window: win, document: doc } = useApp();
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback(
    async (text) => {
      try {
        await copyText(text, { clipboard: win.navigator?.clipboard, document: doc });
      } catch {
        /* nothing left to try */
      }
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), copiedMs);
    },
    [win, doc],
  );
  return [copied, copy];
}
