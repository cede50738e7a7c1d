import { useState } from 'react';
import { FolderOpen } from 'lucide-react';
import { useApp } from '../app/AppProvider.jsx';
import { Button } from '../ui/button.jsx';
import { getSaveDir } from '../../lib/files/file-source.js';
import { errorText } from '../../lib/platform/error-text.js';

// Where a finished receive was written, and its folder on the desktop. The
// native side opens only the folder of a file inside the save folder.
export function SavedFileLine({ transfer }) {
  const { commands, storage } = useApp();
  const [failure, setFailure] = useState(null);
  if (transfer?.direction !== 'receive' || transfer.status !== 'complete' || !transfer.savedPath) return null;
  const path = transfer.savedPath;
  // The name first: it may differ from the offered one ("x (1).pdf"), and a
  // long folder is what gives way.
  const cut = Math.max(path.lastIndexOf('/'), 0);
  const name = path.slice(cut + 1) || path;
  const folder = path.slice(0, cut) || '/';

  async function openFolder() {
    setFailure(null);
    try {
      await commands.openContainingFolder({ path, baseDir: await getSaveDir(storage, commands) });
    } catch (err) {
      setFailure(errorText(err));
    }
  }

  return (
    <div className="mt-1 flex flex-col gap-0.5 text-[11px] text-text-subtle">
      <div className="flex items-center gap-2">
        <span className="min-w-0 truncate" title={path} data-testid="saved-path">
          Saved as <span className="font-mono text-foreground">{name}</span> in <span className="font-mono">{folder}</span>
        </span>
        <Button variant="outline" size="xs" className="shrink-0" onClick={openFolder}>
          <FolderOpen />
          Open folder
        </Button>
      </div>
      {failure && <p className="text-danger">Could not open the folder: {failure}</p>}
    </div>
  );
}
