import { nodeAddressText } from '../node/NodeStatusBar.jsx';
import { knownServerGeo } from './globe-data.js';

const R = 90;
const toRad = (deg) => (deg * Math.PI) / 180;

// A node on the near side of a globe seen from above 0° N 0° E, or null.
function projected({ lat, lng }) {
  const [phi, lambda] = [toRad(lat), toRad(lng)];
  if (Math.cos(phi) * Math.cos(lambda) <= 0) return null;
  return { x: 100 + R * Math.cos(phi) * Math.sin(lambda), y: 100 - R * Math.sin(phi) };
}

const peersText = (n) => `${n} ${n === 1 ? 'peer' : 'peers'}`;

/**
 * The network where the globe cannot be drawn: a still picture of a globe
 * with the nodes on its near side, and the list of nodes, each opening its
 * node view.
 */
export function GlobeStill({ topology, onSelectNode }) {
  const servers = (topology?.servers ?? []).filter((s) => s && typeof s.url === 'string');
  const marks = servers
    .map((s) => projected(s.geo && typeof s.geo.lat === 'number' && typeof s.geo.lng === 'number' ? s.geo : knownServerGeo(s.url)))
    .filter(Boolean);
  return (
    <div data-testid="globe-still" className="flex h-full w-full flex-col items-center justify-center gap-4 overflow-y-auto px-6 pt-12 pb-20">
      <svg role="img" aria-label="Network globe (still picture)" viewBox="0 0 200 200" className="size-40 shrink-0 text-text-subtle">
        <circle cx="100" cy="100" r={R} fill="none" stroke="currentColor" strokeWidth="1.5" />
        {[30, 60].map((rx) => (
          <ellipse key={rx} cx="100" cy="100" rx={rx} ry={R} fill="none" stroke="currentColor" strokeWidth="0.5" />
        ))}
        {[-60, -30, 0, 30, 60].map((lat) => {
          const y = 100 - R * Math.sin(toRad(lat));
          const half = R * Math.cos(toRad(lat));
          return <line key={lat} x1={100 - half} x2={100 + half} y1={y} y2={y} stroke="currentColor" strokeWidth="0.5" />;
        })}
        {marks.map((m, i) => (
          <circle key={i} cx={m.x} cy={m.y} r="4" className="fill-warning" />
        ))}
      </svg>
      {servers.length > 0 && (
        <ul aria-label="Discovery nodes" className="flex w-full max-w-sm flex-col gap-1 text-xs">
          {servers.map((s) => (
            <li key={s.url}>
              <button
                type="button"
                onClick={() => onSelectNode?.(s.url)}
                className="flex w-full items-center justify-between gap-2 rounded-md border border-border-subtle bg-surface-1 px-3 py-1.5 text-left hover:bg-surface-2"
              >
                <span className="truncate">{nodeAddressText(s.url)}</span>
                <span className="shrink-0 text-text-subtle">{peersText(Number(s.peerCount) || 0)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
