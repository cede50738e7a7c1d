import { describe, expect, it } from 'vitest';
import {
  atomRings,
  deriveGlobeData,
  eastwardTurn,
  fnv1a,
  formatNodeLocation,
  formatUptime,
  hash31,
  knownServerGeo,
  knownServersTopology,
} from './globe-data.js';

describe('knownServerGeo', () => {
  it('is deterministic and stays between 60° S and 60° N', () => {
    const urls = ['wss://a.example', 'wss://node.tarnwick.app', 'ws://127.0.0.1:9000', ''];
    for (const url of urls) {
      const g = knownServerGeo(url);
      expect(knownServerGeo(url)).toEqual(g);
      expect(g.lat).toBeGreaterThanOrEqual(-60);
      expect(g.lat).toBeLessThan(60);
      expect(g.lng).toBeGreaterThanOrEqual(-180);
      expect(g.lng).toBeLessThan(180);
    }
  });

  it('follows the 31-multiplier hash as a signed 32-bit integer', () => {
    // "ab": 97 * 31 + 98 = 3105
    expect(hash31('ab')).toBe(3105);
    expect(knownServerGeo('ab')).toEqual({ lat: 3105 / 100 - 60, lng: (3105 >> 5) / 100 - 180 });
    // Long texts overflow into negative values; the position uses the absolute value.
    const h = hash31('wss://a-rather-long-node-address.example.org:8443');
    expect(Number.isInteger(h) && h >= -(2 ** 31) && h < 2 ** 31).toBe(true);
  });

  it('builds the unlock topology with no peers', () => {
    const t = knownServersTopology(['wss://a.example']);
    expect(t).toEqual({ servers: [{ url: 'wss://a.example', peerCount: 0, geo: knownServerGeo('wss://a.example') }], peers: [] });
  });
});

describe('atoms', () => {
  it.each([
    [0, [0]],
    [13, [12, 1]],
    [60, [12, 12, 12, 12]],
    [12, [12]],
  ])('%i peers give rings of %j electrons', (peers, rings) => {
    expect(atomRings(peers, 1).map((r) => r.electrons)).toEqual(rings);
  });

  it('gives one address the same tilts and start angles every time', () => {
    const seed = fnv1a('wss://a.example');
    expect(atomRings(30, seed)).toEqual(atomRings(30, seed));
    expect(atomRings(30, seed)).not.toEqual(atomRings(30, fnv1a('wss://b.example')));
    const [r0, r1] = atomRings(13, seed);
    expect(r0.speed).toBe(0.45);
    expect(r1.speed).toBe(-0.45);
    expect(Math.abs(r0.tilt - 0.3)).toBeLessThanOrEqual(0.06);
    expect(Math.abs(r1.tilt + 0.3)).toBeLessThanOrEqual(0.06);
    expect(r1.radius).toBeCloseTo(0.022 * 1.45);
  });

  it('FNV-1a matches its reference values', () => {
    expect(fnv1a('')).toBe(2166136261);
    expect(fnv1a('a')).toBe(0xe40c292c);
  });
});

describe('deriveGlobeData', () => {
  const servers = [
    { url: 'wss://a.example', peerCount: 2, geo: { lat: 10, lng: 20 } },
    { url: 'wss://nowhere.example', peerCount: 1 },
    { url: 'wss://b.example', peerCount: 0, geo: { lat: -5, lng: 100 } },
  ];

  it('draws positioned servers only, with an arc per pair', () => {
    const d = deriveGlobeData({ servers, peers: [] }, '');
    expect(d.markers.map((m) => m.label)).toEqual(['a.example (2 peers)', 'b.example (0 peers)']);
    expect(d.arcs).toHaveLength(1);
    expect(d.atoms.map((a) => a.id)).toEqual(['atom-wss://a.example', 'atom-wss://b.example']);
    expect(d.focus).toEqual({ lat: 10, lng: 20 });
  });

  it('places the local peer at its node when it has no position of its own', () => {
    const peers = [{ peerId: 'abc', displayName: 'me', fingerprint: 'ffffff', serverUrl: 'wss://b.example' }];
    const d = deriveGlobeData({ servers, peers }, 'abc');
    const local = d.markers.find((m) => m.kind === 'local-peer');
    expect(local).toMatchObject({ lat: -5, lng: 100, label: 'me (ffffff)', target: 'abc' });
    expect(d.focus).toEqual({ lat: -5, lng: 100 });
  });

  it('offsets the local peer by at most a quarter degree from its own position', () => {
    const peers = [{ peerId: 'abc', displayName: 'me', fingerprint: 'f', geo: { lat: 1, lng: 1 } }];
    const local = deriveGlobeData({ servers: [], peers }, 'abc').markers[0];
    expect(Math.abs(local.lat - 1)).toBeLessThanOrEqual(0.25);
    expect(Math.abs(local.lng - 1)).toBeLessThanOrEqual(0.25);
  });

  it('draws nothing and has no focus without positions or a local peer', () => {
    const d = deriveGlobeData({ servers: [{ url: 'wss://x', peerCount: 0 }], peers: [] }, '');
    expect(d).toEqual({ markers: [], arcs: [], atoms: [], focus: null });
  });
});

describe('formatting', () => {
  it('turns east the short or the long way as the target lies', () => {
    expect(eastwardTurn(170, -170)).toBe(20);
    expect(eastwardTurn(-170, 170)).toBe(340);
    expect(eastwardTurn(5, 5)).toBe(0);
  });

  it.each([
    [59999, '59s'],
    [61000, '1m 01s'],
    [3660000, '1h 01m'],
    [60000, '1m 00s'],
    [90061000, '25h 01m'],
    [-5, '0s'],
  ])('formatUptime(%i) = %s', (ms, want) => {
    expect(formatUptime(ms)).toBe(want);
  });

  it.each([
    [{ country: 'GB', city: '', region: '', lat: 51.51, lng: -0.13 }, 'UK (51.5, -0.1)'],
    [{ city: 'Berlin', country: 'DE', lat: 52.52, lng: 13.405 }, 'Berlin, DE (52.5, 13.4)'],
    [{ city: 'Austin', region: 'Texas', country: 'US', lat: 30.27, lng: -97.74 }, 'Austin, Texas, USA (30.3, -97.7)'],
    [{ region: 'Dubai', country: 'AE', lat: 25.2, lng: 55.27 }, 'Dubai, UAE (25.2, 55.3)'],
    [{ lat: 0, lng: 0 }, '0.0, 0.0'],
  ])('formatNodeLocation(%j) = %s', (geo, want) => {
    expect(formatNodeLocation(geo)).toBe(want);
  });
});
