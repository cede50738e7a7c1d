import { X } from 'lucide-react';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { VersionBadge } from '../ui/badge.jsx';
import { useUpdateState } from './use-update-state.js';

// The notice of a newer release: at the bottom of a narrow window, in the
// top-right corner of a wider one, below the views' header bar so that it
// never covers their close buttons.
export function UpdateBanner() {
  const [state, updates] = useUpdateState();
  if (!state.version || state.dismissed) return null;
  return (
    <div
      role="status"
      data-testid="update-banner"
      className="fixed inset-x-4 bottom-4 z-50 flex items-center gap-2 rounded-lg border border-border-subtle bg-surface-1 px-3 py-2 text-xs shadow-lg md:inset-x-auto md:top-14 md:right-4 md:bottom-auto"
    >
      {state.installing ? (
        <span>Installing...</span>
      ) : (
        <>
          <span className="flex-1">
            <VersionBadge variant="accent" version={state.version} /> available
          </span>
          <Button variant="secondary" size="xs" onClick={() => updates.installUpdate()}>
            Update
          </Button>
          <IconButton label="Dismiss update notification" size="icon-xs" onClick={updates.dismiss}>
            <X />
          </IconButton>
        </>
      )}
    </div>
  );
}
