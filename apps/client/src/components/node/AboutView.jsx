import { Lock, Server, User } from 'lucide-react';
import { ViewHeader } from '../layout/ViewHeader.jsx';

const diagramLabel =
  "Discovery nodes in a full mesh gossip each other's URLs and the peer roster, introduce peers, and peers (including ones on different nodes) connect directly over end-to-end encrypted links.";

const nodeXs = [80, 230, 380];
const nodeY = 64;
const peerXs = [52, 112, 200, 260, 348, 408];
const peerY = 188;
const signaling = { stroke: 'var(--border-strong)', strokeDasharray: '4 5', strokeWidth: 1.5, fill: 'none' };

// Node i introduces peers 2i and 2i+1.
const peerLinks = peerXs.map((x, i) => [nodeXs[Math.floor(i / 2)], x]);

function EncryptedLink({ from, to, lockX }) {
  const d = `M ${from} ${peerY} Q ${lockX} ${peerY - 40} ${to} ${peerY}`;
  return (
    <g>
      <path d={d} stroke="var(--status-success)" strokeOpacity={0.25} strokeWidth={7} fill="none" />
      <path d={d} stroke="var(--status-success)" strokeWidth={2} fill="none" />
      <circle cx={lockX} cy={peerY - 20} r={9} fill="var(--surface-1)" stroke="var(--status-success)" />
      <Lock x={lockX - 5} y={peerY - 25} width={10} height={10} color="var(--status-success)" aria-hidden="true" />
    </g>
  );
}

function Diagram() {
  return (
    <svg viewBox="0 0 460 234" role="img" aria-label={diagramLabel} className="w-full max-w-xl">
      <line x1={nodeXs[0]} y1={nodeY} x2={nodeXs[1]} y2={nodeY} className="qz-signaling" style={signaling} />
      <line x1={nodeXs[1]} y1={nodeY} x2={nodeXs[2]} y2={nodeY} className="qz-signaling" style={signaling} />
      <path d={`M ${nodeXs[0]} ${nodeY - 22} Q 230 -20 ${nodeXs[2]} ${nodeY - 22}`} className="qz-signaling" style={signaling} />
      {peerLinks.map(([nx, px], i) => (
        <line key={i} x1={nx} y1={nodeY + 22} x2={px} y2={peerY - 18} className="qz-signaling" style={signaling} />
      ))}
      {[
        ['wss://node-b', 155],
        ['wss://node-c', 305],
      ].map(([label, x]) => (
        <g key={label}>
          <rect x={x - 36} y={nodeY - 9} width={72} height={18} rx={9} fill="var(--surface-2)" stroke="var(--border-subtle)" />
          <text x={x} y={nodeY + 4} textAnchor="middle" fontSize={9} fill="var(--text-subtle)">
            {label}
          </text>
        </g>
      ))}
      {nodeXs.map((x) => (
        <g key={x}>
          <circle cx={x} cy={nodeY} r={22} fill="var(--surface-2)" stroke="var(--border-strong)" />
          <Server x={x - 9} y={nodeY - 9} width={18} height={18} color="var(--foreground)" aria-hidden="true" />
        </g>
      ))}
      <EncryptedLink from={peerXs[1]} to={peerXs[2]} lockX={156} />
      <EncryptedLink from={peerXs[3]} to={peerXs[4]} lockX={304} />
      {peerXs.map((x, i) => (
        <g key={x}>
          <circle cx={x} cy={peerY} r={18} fill="var(--surface-1)" stroke="var(--border-strong)" />
          <User x={x - 8} y={peerY - 8} width={16} height={16} color="var(--foreground)" aria-hidden="true" />
          <text x={x} y={224} textAnchor="middle" fontSize={10} fill="var(--text-subtle)">
            {i === 0 ? 'you' : 'peer'}
          </text>
        </g>
      ))}
    </svg>
  );
}

const cards = [
  [
    'Nodes ↔ nodes',
    "Federated nodes mutually authenticate, then gossip each other's URLs and the peer roster — peer IDs, display names, coarse geo — so discovery spans the whole network. They never see your message content, files, or keys.",
  ],
  [
    'Node ↔ you',
    'A node sees your peer ID, display name, coarse location, and which peers you connect to (signaling metadata). It never sees your messages, files, or keys — and stores nothing at rest.',
  ],
  [
    'You ↔ your peer',
    "You each see the other's peer ID, display name, and pinned key fingerprint (TOFU), then exchange end-to-end encrypted messages directly. A direct connection reveals your IP to each other — that's how P2P works; a relay can hide it. Private keys never leave your device.",
  ],
];

export function AboutView({ onClose, onToggleSidebar, sidebarOpen }) {
  return (
    <div className="flex h-full flex-col font-mono">
      <ViewHeader sidebarOpen={sidebarOpen} onToggleSidebar={onToggleSidebar} closeLabel="Close about" onClose={onClose}>
        <h1 className="flex-1 text-sm font-semibold">about</h1>
      </ViewHeader>
      <div className="min-h-0 flex-1 overflow-y-auto p-6">
        <div className="mx-auto flex max-w-2xl flex-col gap-5">
          <h2 className="text-2xl font-bold">tarnwick</h2>
          <p className="text-sm text-text-subtle">
            Truly private messaging: end-to-end encrypted and fully peer-to-peer. No server ever sees your messages, files, or keys. Your identity,
            your device, your data.
          </p>
          <Diagram />
          <p className="text-xs text-text-subtle">
            Dashed = discovery + federation: nodes gossip each other's URLs and the peer roster to grow the network · solid green = your
            end-to-end-encrypted direct links
          </p>
          <h3 className="text-sm font-semibold">Who can see what</h3>
          <div className="grid gap-3 sm:grid-cols-3">
            {cards.map(([title, text]) => (
              <section key={title} className="rounded-lg border border-border-subtle bg-card p-3">
                <h4 className="mb-1 text-xs font-semibold">{title}</h4>
                <p className="text-xs text-text-subtle">{text}</p>
              </section>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
