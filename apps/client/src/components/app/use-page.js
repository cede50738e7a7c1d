// The page's state that screens follow: the narrow-window layout, and whether
// the user can see the window at all.
import { useEffect, useState } from 'react';
import { useApp } from './AppProvider.jsx';

export const narrowQuery = '(max-width: 639px)';

// True while the window is narrower than 640 px.
export function useIsMobile() {
  const { window: win } = useApp();
  const [mobile, setMobile] = useState(() => (win.innerWidth ?? 1024) < 640);
  useEffect(() => {
    const query = win.matchMedia?.(narrowQuery);
    if (!query) return undefined;
    const change = (e) => setMobile(e.matches);
    setMobile(query.matches);
    query.addEventListener('change', change);
    return () => query.removeEventListener('change', change);
  }, [win]);
  return mobile;
}

function isAttentive(doc) {
  return doc.visibilityState !== 'hidden' && (doc.hasFocus?.() ?? true);
}

// True while the window is visible and has the focus: only then has anyone
// seen what it shows.
export function useWindowAttention() {
  const { window: win, document: doc } = useApp();
  const [attentive, setAttentive] = useState(() => isAttentive(doc));
  useEffect(() => {
    const update = () => setAttentive(isAttentive(doc));
    update();
    win.addEventListener?.('focus', update);
    win.addEventListener?.('blur', update);
    doc.addEventListener?.('visibilitychange', update);
    return () => {
      win.removeEventListener?.('focus', update);
      win.removeEventListener?.('blur', update);
      doc.removeEventListener?.('visibilitychange', update);
    };
  }, [win, doc]);
  return attentive;
}
