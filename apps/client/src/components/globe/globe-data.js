// What the network globe draws, derived from the network topology.

// h = h * 31 + code unit, kept as a signed 32-bit integer.
export function hash31(text) {
  let h = 0;
  for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return h;
}

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

export function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A stand-in position for a node whose own position is unknown; the same
// address always lands on the same spot between 60° S and 60° N.
export function knownServerGeo(address) {
  const a = Math.abs(hash31(address));
  return { lat: (a % 12000) / 100 - 60, lng: ((a >> 5) % 36000) / 100 - 180 };
}

function hasPosition(geo) {
  return !!geo && typeof geo.lat === 'number' && typeof geo.lng === 'number';
}

export function stripScheme(url) {
  return String(url).replace(/^wss?:\/\//, '');
}

export function localPeerOffset(peerId) {
  const h = hash31(peerId);
  return {
    lat: ((h & 255) / 255 - 0.5) * 0.5,
    lng: (((h >> 8) & 255) / 255 - 0.5) * 0.5,
  };
}

export const maxElectrons = 48;
export const electronsPerRing = 12;

// Rings of electrons around a node, one electron per peer (at most 48); a node
// without peers still shows one empty ring. Radii are in globe radii.
export function atomRings(peerCount, seed) {
  const random = mulberry32(seed);
  const n = Math.min(maxElectrons, Math.max(0, Math.floor(Number(peerCount) || 0)));
  const count = Math.max(1, Math.ceil(n / electronsPerRing));
  const rings = [];
  let left = n;
  for (let i = 0; i < count; i += 1) {
    const electrons = Math.min(electronsPerRing, left);
    left -= electrons;
    const even = i % 2 === 0;
    const tilt = (even ? 0.3 : -0.3) + (random() - 0.5) * 0.12;
    const startAngle = random() * Math.PI * 2;
    rings.push({
      radius: 0.022 * (1 + 0.45 * i),
      tilt,
      speed: even ? 0.45 : -0.45,
      electrons,
      startAngles: Array.from({ length: electrons }, (_, k) => startAngle + (k / electrons) * Math.PI * 2),
    });
  }
  return rings;
}

// The globe's markers, arcs, atoms and the point to fly to.
export function deriveGlobeData(topology, localPeerId) {
  const servers = (topology?.servers ?? []).filter((s) => s && typeof s.url === 'string' && hasPosition(s.geo));
  const markers = servers.map((s) => ({
    kind: 'server',
    lat: s.geo.lat,
    lng: s.geo.lng,
    label: `${stripScheme(s.url)} (${s.peerCount ?? 0} peers)`,
    target: s.url,
  }));
  let focus = null;
  const local = localPeerId ? (topology?.peers ?? []).find((p) => p && p.peerId && p.peerId === localPeerId) : null;
  if (local) {
    let position = { lat: 0, lng: 0 };
    if (hasPosition(local.geo)) {
      const off = localPeerOffset(local.peerId);
      position = { lat: local.geo.lat + off.lat, lng: local.geo.lng + off.lng };
    } else {
      const node = servers.find((s) => s.url === local.serverUrl);
      if (node) position = { lat: node.geo.lat, lng: node.geo.lng };
    }
    markers.push({
      kind: 'local-peer',
      ...position,
      label: `${local.displayName} (${local.fingerprint})`,
      target: local.peerId,
    });
    focus = position;
  }
  if (!focus && servers.length > 0) focus = { lat: servers[0].geo.lat, lng: servers[0].geo.lng };
  const arcs = [];
  for (let i = 0; i < servers.length; i += 1) {
    for (let j = i + 1; j < servers.length; j += 1) {
      arcs.push({
        startLat: servers[i].geo.lat,
        startLng: servers[i].geo.lng,
        endLat: servers[j].geo.lat,
        endLng: servers[j].geo.lng,
      });
    }
  }
  const atoms = servers.map((s) => ({
    id: `atom-${s.url}`,
    lat: s.geo.lat,
    lng: s.geo.lng,
    peerCount: s.peerCount ?? 0,
    seed: fnv1a(s.url),
  }));
  return { markers, arcs, atoms, focus };
}

// Degrees to turn east from one longitude to another, in [0, 360).
export function eastwardTurn(fromLng, toLng) {
  return (((toLng - fromLng) % 360) + 360) % 360;
}

export const easeOutCubic = (t) => 1 - (1 - t) ** 3;

// Topology of the unlock screen: every known node at its stand-in position.
export function knownServersTopology(urls) {
  return { servers: urls.map((url) => ({ url, peerCount: 0, geo: knownServerGeo(url) })), peers: [] };
}

export function formatUptime(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const two = (v) => String(v).padStart(2, '0');
  if (h > 0) return `${h}h ${two(m)}m`;
  if (m > 0) return `${m}m ${two(r)}s`;
  return `${r}s`;
}

const countryNames = { US: 'USA', GB: 'UK', AE: 'UAE' };

export function formatNodeLocation(geo) {
  const coords = `${geo.lat.toFixed(1)}, ${geo.lng.toFixed(1)}`;
  const country = geo.country ? countryNames[geo.country] ?? geo.country : '';
  const parts = [geo.city, geo.region, country].filter((p) => p);
  return parts.length ? `${parts.join(', ')} (${coords})` : coords;
}
