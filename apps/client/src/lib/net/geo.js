// The coarse location sent to discovery nodes for the network map. Positions
// are rounded to one decimal degree (about 11 km) before they are cached or
// handed on, so an exact position never leaves the device.

export const GEO_KEY = 'tarnwick:geo';
export const geoCacheMs = 604800000;
const lookupTimeoutMs = 4000;
const positionOptions = { enableHighAccuracy: false, timeout: 4000, maximumAge: 3600000 };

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

// `geolocation` is the web view's interface (absent where there is none);
// `fetch` and `lookupUrl` make the IP lookup, which is never tried without
// a `lookupUrl`.
export function createGeo({ storage, clock, log, geolocation, fetch, lookupUrl }) {
  function getCachedGeo() {
    const text = storage.read(GEO_KEY);
    if (text == null) return null;
    let record;
    try {
      record = JSON.parse(text);
    } catch {
      return null;
    }
    const geo = record?.geo;
    if (!geo || typeof geo.lat !== 'number' || typeof geo.lng !== 'number') return null;
    if (typeof record.ts === 'number' && clock.now() - record.ts > geoCacheMs) return null;
    // Records written before rounding could hold a precise position.
    return coarsePosition(geo.lat, geo.lng);
  }

  function store(geo) {
    try {
      storage.write(GEO_KEY, JSON.stringify({ geo, ts: clock.now() }));
    } catch {
      /* the cache is optional */
    }
  }

  async function lookupByIp() {
    if (!lookupUrl) return null;
    try {
      const controller = new AbortController();
      const timer = clock.setTimeout(() => controller.abort(), lookupTimeoutMs);
      let res;
      try {
        res = await fetch(lookupUrl, { signal: controller.signal });
      } finally {
        clock.clearTimeout(timer);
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

  function detectGeo() {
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
        positionOptions,
      );
    });
  }

  return { getCachedGeo, detectGeo };
}
