// The coarse location sent to discovery nodes for the network map. Positions
// are rounded to one decimal degree (about 11 km) before they are cached or
// handed on, so an exact position never leaves the device.
import { log } from '../platform/log.js';
import { geoLookupUrl } from '../platform/config.js';
import { readKey, writeKey } from '../platform/storage.js';

export const GEO_KEY = 'tarnwick:geo';
export const geoCacheMs = 604800000;
const lookupTimeoutMs = 4000;

export function coarse(value) {
  return Math.round(value * 10) / 10;
}

function inRange(lat, lng) {
  return Number.isFinite(lat) && Number.isFinite(lng) && lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180;
}

// {lat, lng} rounded, or null when out of range.
export function coarsePosition(lat, lng) {
  if (typeof lat !== 'number' || typeof lng !== 'number' || !inRange(lat, lng)) return null;
  return { lat: coarse(lat), lng: coarse(lng) };
}

export function getCachedGeo(now = Date.now()) {
  const text = readKey(GEO_KEY);
  if (text == null) return null;
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return null;
  }
  const geo = record?.geo;
  if (!geo || typeof geo.lat !== 'number' || typeof geo.lng !== 'number') return null;
  if (typeof record.ts === 'number' && now - record.ts > geoCacheMs) return null;
  // Records written before rounding could hold a precise position.
  return coarsePosition(geo.lat, geo.lng);
}

function store(geo) {
  try {
    writeKey(GEO_KEY, JSON.stringify({ geo, ts: Date.now() }));
  } catch {
    /* the cache is optional */
  }
}

async function lookupByIp() {
  try {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), lookupTimeoutMs);
    let res;
    try {
      res = await fetch(geoLookupUrl, { signal: controller.signal });
    } finally {
      clearTimeout(timer);
    }
    if (!res.ok) return null;
    const body = JSON.parse(await res.text());
    if (body?.status !== 'success') return null;
    const geo = coarsePosition(body.lat, body.lon);
    if (geo) store(geo);
    return geo;
  } catch {
    return null;
  }
}

export function detectGeo() {
  const geolocation = globalThis.navigator?.geolocation;
  if (!geolocation) return Promise.resolve(null);
  return new Promise((resolve) => {
    geolocation.getCurrentPosition(
      (pos) => {
        const geo = coarsePosition(pos.coords.latitude, pos.coords.longitude);
        if (geo) store(geo);
        resolve(geo);
      },
      (err) => {
        log.discovery.warn('geolocation unavailable:', err?.message);
        resolve(lookupByIp());
      },
      { enableHighAccuracy: false, timeout: 4000, maximumAge: 3600000 },
    );
  });
}
