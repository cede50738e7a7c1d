import { beforeEach, describe, expect, it, vi } from 'vitest';
import { GEO_KEY, coarsePosition, createGeo } from './geo.js';
import { createClock } from '../platform/clock.js';
import { createMemoryStorage } from '../platform/storage.js';
import { recordingLog } from '../../testing/fakes.js';

const day = 86400000;
const lookupUrl = 'https://geo.example/json';

let storage;
let log;

// A geolocation interface answering `result` ({latitude, longitude} or {error}).
function fakeGeolocation(result) {
  const calls = [];
  return {
    calls,
    getCurrentPosition(ok, fail, options) {
      calls.push(options);
      if (result.error) fail(result.error);
      else ok({ coords: result });
    },
  };
}

function geoWith({ geolocation, fetch = vi.fn().mockRejectedValue(new TypeError('refused by policy')), clock = createClock(), url = lookupUrl }) {
  return createGeo({ storage, clock, log, geolocation, fetch, lookupUrl: url });
}

beforeEach(() => {
  storage = createMemoryStorage();
  log = recordingLog();
});

describe('coarse location', () => {
  it('rounds to one decimal degree and rejects out-of-range positions', () => {
    expect(coarsePosition(51.50735, -0.12776)).toEqual({ lat: 51.5, lng: -0.1 });
    expect(coarsePosition(91, 0)).toBeNull();
    expect(coarsePosition(0, -180.5)).toBeNull();
    expect(coarsePosition('1', 2)).toBeNull();
  });

  it('caches only the rounded position of the platform', async () => {
    const geolocation = fakeGeolocation({ latitude: 48.858844, longitude: 2.294351 });
    await expect(geoWith({ geolocation }).detectGeo()).resolves.toEqual({ lat: 48.9, lng: 2.3 });
    expect(JSON.parse(storage.read(GEO_KEY)).geo).toEqual({ lat: 48.9, lng: 2.3 });
    expect(geolocation.calls[0]).toEqual({ enableHighAccuracy: false, timeout: 4000, maximumAge: 3600000 });
  });

  it('discards a latitude of 91 without caching it', async () => {
    const geolocation = fakeGeolocation({ latitude: 91, longitude: 10 });
    await expect(geoWith({ geolocation }).detectGeo()).resolves.toBeNull();
    expect(storage.read(GEO_KEY)).toBeNull();
  });

  it('falls back to the IP lookup when geolocation fails, and to null when that is refused', async () => {
    const fetch = vi.fn().mockRejectedValue(new TypeError('refused by policy'));
    const geo = geoWith({ geolocation: fakeGeolocation({ error: { message: 'User denied Geolocation' } }), fetch });
    await expect(geo.detectGeo()).resolves.toBeNull();
    expect(fetch).toHaveBeenCalledWith(lookupUrl, expect.objectContaining({ signal: expect.any(AbortSignal) }));
    expect(storage.read(GEO_KEY)).toBeNull();
    expect(log.lines).toEqual([['warn', '[discovery]', 'geolocation unavailable:', 'User denied Geolocation']]);
  });

  it('asks no outside service when the build names none', async () => {
    const fetch = vi.fn();
    const geo = geoWith({ geolocation: fakeGeolocation({ error: { message: 'User denied Geolocation' } }), fetch, url: '' });
    await expect(geo.detectGeo()).resolves.toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it('rounds the position of an IP lookup too', async () => {
    const body = JSON.stringify({ status: 'success', lat: 40.71277, lon: -74.00597 });
    const fetch = vi.fn().mockResolvedValue({ ok: true, text: async () => body });
    const geo = geoWith({ geolocation: fakeGeolocation({ error: { message: 'timeout' } }), fetch });
    await expect(geo.detectGeo()).resolves.toEqual({ lat: 40.7, lng: -74 });
    expect(geo.getCachedGeo()).toEqual({ lat: 40.7, lng: -74 });
  });

  it('resolves null at once without a geolocation interface', async () => {
    const fetch = vi.fn();
    await expect(geoWith({ geolocation: undefined, fetch }).detectGeo()).resolves.toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it('ignores a cache older than 7 days but leaves it stored', () => {
    const now = 1700000000000;
    const geo = geoWith({ clock: { now: () => now } });
    storage.write(GEO_KEY, JSON.stringify({ geo: { lat: 1, lng: 2 }, ts: now - 8 * day }));
    expect(geo.getCachedGeo()).toBeNull();
    expect(storage.read(GEO_KEY)).not.toBeNull();
    storage.write(GEO_KEY, JSON.stringify({ geo: { lat: 1.234, lng: 2 } }));
    expect(geo.getCachedGeo()).toEqual({ lat: 1.2, lng: 2 });
    storage.write(GEO_KEY, 'nope');
    expect(geo.getCachedGeo()).toBeNull();
  });
});
