import { useState } from 'react';
import { Tooltip } from '../ui/tooltip.jsx';

// A received picture, loaded from the address the host gives for its path.
// That address is served by nothing here, so the preview hides itself.
export function ImageFilePreview({ savedPath, convertFileSrc, openWindow }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  const src = convertFileSrc(savedPath);
  return (
    <Tooltip content="Open image in a new window">
      <button type="button" onClick={() => openWindow(src)} className="mt-1 block">
        <img src={src} alt="Transferred file preview" loading="lazy" onError={() => setFailed(true)} className="max-h-[300px] rounded-md" />
      </button>
    </Tooltip>
  );
}
