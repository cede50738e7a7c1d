import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GEO_KEY, coarsePosition, detectGeo, getCachedGeo } from './geo.js';
import { DEVICE_ID_KEY, getDeviceId } from './device-id.js';

const day = 86400000;

function fakeGeolocation(result) {
  const calls = [];
  const geolocation = {
    getCurrentPosition(ok, fail, options) {
      calls.push(options);
      if (result.error) fail(result.error);
      else ok({ coords: result });
    },
  };
  vi.stubGlobal('navigator', { ...globalThis.navigator, geolocation });
  return calls;
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe('device id', () => {
  it('is made once and then always the same', () => {
    const id = getDeviceId();
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(getDeviceId()).toBe(id);
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe(id);
  });
});

describe('coarse location', () => {
  it('rounds to one decimal degree and rejects out-of-range positions', () => {
    expect(coarsePosition(51.50735, -0.12776)).toEqual({ lat: 51.5, lng: -0.1 });
    expect(coarsePosition(91, 0)).toBeNull();
    expect(coarsePosition(0, -180.5)).toBeNull();
    expect(coarsePosition('1', 2)).toBeNull();
  });

  it('caches only the rounded position of the platform', async () => {
    const calls = fakeGeolocation({ latitude: 48.858844, longitude: 2.294351 });
    await expect(detectGeo()).resolves.toEqual({ lat: 48.9, lng: 2.3 });
    expect(JSON.parse(localStorage.getItem(GEO_KEY)).geo).toEqual({ lat: 48.9, lng: 2.3 });
    expect(calls[0]).toEqual({ enableHighAccuracy: false, timeout: 4000, maximumAge: 3600000 });
  });

  it('discards a latitude of 91 without caching it', async () => {
    fakeGeolocation({ latitude: 91, longitude: 10 });
    await expect(detectGeo()).resolves.toBeNull();
    expect(localStorage.getItem(GEO_KEY)).toBeNull();
  });

  it('falls back to the IP lookup when geolocation fails, and to null when that is refused', async () => {
    fakeGeolocation({ error: { message: 'User denied Geolocation' } });
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('refused by policy')));
    await expect(detectGeo()).resolves.toBeNull();
    expect(localStorage.getItem(GEO_KEY)).toBeNull();
    expect(console.warn).toHaveBeenCalledWith('[discovery]', 'geolocation unavailable:', 'User denied Geolocation');
  });

  it('rounds the position of an IP lookup too', async () => {
    fakeGeolocation({ error: { message: 'timeout' } });
    const body = JSON.stringify({ status: 'success', lat: 40.71277, lon: -74.00597 });
    vi.stubGlobal('fetch', vi.fn().mockResolvedValue({ ok: true, text: async () => body }));
    await expect(detectGeo()).resolves.toEqual({ lat: 40.7, lng: -74 });
    expect(getCachedGeo()).toEqual({ lat: 40.7, lng: -74 });
  });

  it('resolves null at once without a geolocation interface', async () => {
    vi.stubGlobal('navigator', {});
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    await expect(detectGeo()).resolves.toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it('ignores a cache older than 7 days but leaves it stored', () => {
    const now = Date.now();
    localStorage.setItem(GEO_KEY, JSON.stringify({ geo: { lat: 1, lng: 2 }, ts: now - 8 * day }));
    expect(getCachedGeo(now)).toBeNull();
    expect(localStorage.getItem(GEO_KEY)).not.toBeNull();
    localStorage.setItem(GEO_KEY, JSON.stringify({ geo: { lat: 1.234, lng: 2 } }));
    expect(getCachedGeo(now)).toEqual({ lat: 1.2, lng: 2 });
    localStorage.setItem(GEO_KEY, 'nope');
    expect(getCachedGeo(now)).toBeNull();
  });
});
