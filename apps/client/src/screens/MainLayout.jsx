import { VersionBadge } from '../components/ui/badge.jsx';
import { appVersion } from '../lib/platform/config.js';

// The frame of the main route: sidebar on the left, one main view on the right.
export function MainLayout() {
  return (
    <div data-testid="main-layout" className="flex h-full w-full bg-background text-foreground">
      <aside
        aria-label="Sidebar"
        className="flex h-full w-64 shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground"
      >
        <div className="flex items-center gap-2 border-b border-sidebar-border px-3 py-2">
          <span className="font-mono text-sm font-bold">tarnwick</span>
          <VersionBadge version={appVersion} />
        </div>
      </aside>
      <main className="relative min-w-0 flex-1" />
    </div>
  );
}
