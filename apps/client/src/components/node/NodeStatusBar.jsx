import { useEffect, useState } from 'react';
import { Clock, MapPin, Tag, Users } from 'lucide-react';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { StatusDot } from '../ui/status-dot.jsx';
import { Tooltip } from '../ui/tooltip.jsx';
import { cn } from '../ui/cn.js';
import { formatNodeLocation, formatUptime, stripScheme } from '../globe/globe-data.js';
import { peerCountText } from '../sidebar/contact-list.js';

export const statusRefreshMs = 1000;

export function nodeAddressText(url) {
  return stripScheme(url).replace(/\/$/, '');
}

function Part({ icon: Icon, tooltip, children }) {
  return (
    <Tooltip content={tooltip}>
      <span className="flex items-center gap-1">
        <Icon className="size-3" aria-hidden="true" />
        {children}
      </span>
    </Tooltip>
  );
}

// The connected node at the bottom of the home view; the uptime moves every second.
export function NodeStatusBar() {
  const { connected, connectedServerUrl, connectedSince, hopping, topology } = useNetwork();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!connected) return undefined;
    const timer = setInterval(() => setNow(Date.now()), statusRefreshMs);
    return () => clearInterval(timer);
  }, [connected]);
  if (!connected || !connectedServerUrl) return null;

  const address = nodeAddressText(connectedServerUrl);
  const server = topology?.servers?.find((s) => s.url === connectedServerUrl);
  const geo = server?.geo && typeof server.geo.lat === 'number' && typeof server.geo.lng === 'number' ? server.geo : null;
  return (
    <div data-testid="node-status-bar" className="flex flex-col items-center gap-0.5 font-mono text-xs">
      <div className="flex items-center gap-2">
        <StatusDot tone={hopping ? 'warning' : 'success'} className={cn(hopping && 'animate-pulse')} />
        <strong title={address}>{address}</strong>
      </div>
      <div className="flex flex-wrap items-center justify-center gap-3 text-[10px] text-text-subtle">
        {connectedSince != null && (
          <Part icon={Clock} tooltip="Uptime">
            up {formatUptime(Math.max(now, connectedSince) - connectedSince)}
          </Part>
        )}
        {server && (
          <Part icon={Users} tooltip="Peers on node">
            {peerCountText(server.peerCount ?? 0)}
          </Part>
        )}
        {server?.version && (
          <Part icon={Tag} tooltip="Node version">
            v{server.version}
          </Part>
        )}
        {geo && (
          <Part icon={MapPin} tooltip="Node location">
            {formatNodeLocation(geo)}
          </Part>
        )}
      </div>
    </div>
  );
}
