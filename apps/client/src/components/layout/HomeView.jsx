import { useNetwork } from '../../lib/protocol/network-context.js';
import { OpenSidebarButton } from './ViewHeader.jsx';
import { NetworkGlobe } from '../globe/NetworkGlobe.jsx';
import { NodeStatusBar } from '../node/NodeStatusBar.jsx';
import { nodesOnlineText } from '../sidebar/contact-list.js';

// The main view when nothing else is chosen: the network on a globe.
export function HomeView({ sidebarOpen, onToggleSidebar, onSelectPeer, onSelectNode }) {
  const { topology, identity } = useNetwork();
  return (
    <div className="relative h-full w-full font-mono">
      {topology && identity && (
        <div className="absolute inset-0">
          <NetworkGlobe topology={topology} localPeerId={identity.public_key} onSelectPeer={onSelectPeer} onSelectNode={onSelectNode} />
        </div>
      )}
      {!sidebarOpen && (
        <div className="absolute top-2 left-2 z-10">
          <OpenSidebarButton sidebarOpen={sidebarOpen} onToggleSidebar={onToggleSidebar} />
        </div>
      )}
      {topology && (
        <>
          <div className="absolute top-3 left-1/2 z-10 -translate-x-1/2 rounded-full border border-border-subtle bg-surface-1/80 px-3 py-1 text-xs">
            {nodesOnlineText(topology.servers?.length ?? 0)}
          </div>
          <div className="absolute inset-x-0 bottom-0 z-10 border-t border-border-subtle bg-surface-1/80 px-3 py-2">
            <NodeStatusBar />
          </div>
        </>
      )}
    </div>
  );
}
