import { PanelLeft, X } from 'lucide-react';
import { IconButton } from '../ui/icon-button.jsx';
import { cn } from '../ui/cn.js';

// "Open sidebar", shown only while the sidebar is closed and a toggle is given.
export function OpenSidebarButton({ sidebarOpen, onToggleSidebar }) {
  if (sidebarOpen || !onToggleSidebar) return null;
  return (
    <IconButton label="Open sidebar" onClick={onToggleSidebar}>
      <PanelLeft />
    </IconButton>
  );
}

/**
 * The top bar of a main view: "Open sidebar" while the sidebar is closed,
 * the view's own content, and a close button labelled `closeLabel` when
 * `onClose` is given.
 */
export function ViewHeader({ sidebarOpen, onToggleSidebar, closeLabel, onClose, className, children }) {
  return (
    <header className={cn('flex items-center gap-2 border-b border-border-subtle px-3 py-2', className)}>
      <OpenSidebarButton sidebarOpen={sidebarOpen} onToggleSidebar={onToggleSidebar} />
      {children}
      {onClose && (
        <IconButton label={closeLabel} onClick={onClose}>
          <X />
        </IconButton>
      )}
    </header>
  );
}
