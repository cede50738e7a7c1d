import { Globe, Server } from 'lucide-react';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { Badge, VersionBadge } from '../ui/badge.jsx';
import { Button } from '../ui/button.jsx';
import { ViewHeader } from '../layout/ViewHeader.jsx';
import { Tooltip } from '../ui/tooltip.jsx';

export function nodePositionText(geo) {
  if (!geo || typeof geo.lat !== 'number' || typeof geo.lng !== 'number') return 'Location unknown';
  return `${geo.lat.toFixed(2)}, ${geo.lng.toFixed(2)}`;
}

// One node chosen on the globe, with the way to move to it.
export function NodeInfoView({ url, onToggleSidebar, sidebarOpen, onClose }) {
  const { topology, connectedServerUrl, switchNode } = useNetwork();
  const server = topology?.servers?.find((s) => s.url === url);
  return (
    <div className="flex h-full flex-col font-mono">
      <ViewHeader sidebarOpen={sidebarOpen} onToggleSidebar={onToggleSidebar} closeLabel="Close" onClose={onClose}>
        <Server className="size-4 text-text-subtle" aria-hidden="true" />
        <h1 className="flex-1 text-sm font-semibold">Node Info</h1>
      </ViewHeader>
      <div className="p-4">
        <section className="flex flex-col gap-2 rounded-lg border border-border-subtle bg-card p-4 text-sm">
          <h2 className="text-[10px] tracking-wider text-text-subtle uppercase">Node</h2>
          <div className="flex items-center gap-2 break-all">
            <Globe className="size-4 shrink-0 text-text-subtle" aria-hidden="true" />
            {url}
          </div>
          {server?.version && (
            <Tooltip content="Node version">
              <VersionBadge version={server.version} className="self-start" />
            </Tooltip>
          )}
          <div className="text-xs">{server?.peerCount ?? 0} peers</div>
          <div className="text-xs text-text-subtle">{nodePositionText(server?.geo)}</div>
          <div>
            {url === connectedServerUrl ? (
              <Badge variant="success">Connected</Badge>
            ) : (
              <Button size="sm" onClick={() => switchNode(url)}>
                Connect
              </Button>
            )}
          </div>
        </section>
      </div>
    </div>
  );
}
