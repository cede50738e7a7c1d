// The discovery nodes this installation may dial, the ones peers suggested,
// and the preferred one; all in local storage, read afresh on every call.
export const KNOWN_KEY = 'tarnwick:known-servers';
export const SUGGESTED_KEY = 'tarnwick:suggested-servers';
export const PREFERRED_KEY = 'tarnwick:preferred-server';
export const maxServerUrlLength = 256;
export const maxServerListSize = 50;

// Parses with the http(s) scheme in place of ws(s), so the URL parser knows
// the default ports.
function parseAsHttp(value) {
  if (typeof value !== 'string') return null;
  if (!value.startsWith('ws://') && !value.startsWith('wss://')) return null;
  try {
    const url = new URL(`http${value.slice(2)}`);
    return url.hostname ? url : null;
  } catch {
    return null;
  }
}

export function isValidServerUrl(value) {
  return typeof value === 'string' && value.length <= maxServerUrlLength && parseAsHttp(value) !== null;
}

export function normalizeServerUrl(value) {
  if (!isValidServerUrl(value)) return null;
  const url = parseAsHttp(value);
  const scheme = value.startsWith('wss://') ? 'wss' : 'ws';
  return `${scheme}://${url.host.toLowerCase()}`;
}

const dotted = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

// The IPv4 address written after `prefix` in an IPv6 host, dotted, or null.
// The URL parser writes the embedded address as hexadecimal groups, so
// "::ffff:10.0.0.1" arrives as "::ffff:a00:1". After "::ffff:" both groups
// must be there (a single one would be another address); after "64:ff9b::"
// one is enough, as the parser drops a leading zero group.
function embeddedIpv4(host, prefix, minGroups) {
  if (!host.startsWith(prefix)) return null;
  const rest = host.slice(prefix.length);
  if (dotted.test(rest)) return rest;
  const hex = /^(?:([0-9a-f]{1,4}):)?([0-9a-f]{1,4})$/.exec(rest);
  if (!hex || (minGroups === 2 && hex[1] === undefined)) return null;
  const h1 = hex[1] === undefined ? 0 : parseInt(hex[1], 16);
  const h2 = parseInt(hex[2], 16);
  return `${h1 >> 8}.${h1 & 255}.${h2 >> 8}.${h2 & 255}`;
}

function isPrivateIpv4(a, b) {
  return (
    a === 0 || a === 127 || a === 10 ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    (a === 169 && b === 254) ||
    (a === 100 && b >= 64 && b <= 127) // shared address space (carrier-grade NAT)
  );
}

export function isPrivateServerUrl(url) {
  const parsed = parseAsHttp(url);
  if (!parsed) return false;
  let host = parsed.hostname.toLowerCase();
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  // "localhost." names the same host as "localhost".
  if (host.endsWith('.')) host = host.slice(0, -1);
  // IPv4-mapped, and the NAT64 prefix 64:ff9b::/96 that reaches an IPv4 host.
  host = embeddedIpv4(host, '::ffff:', 2) ?? embeddedIpv4(host, '64:ff9b::', 1) ?? host;
  if (host === 'localhost' || host.endsWith('.localhost')) return true;
  if (host === '0.0.0.0' || host === '::' || host === '::1') return true;
  const v4 = dotted.exec(host);
  if (v4) return isPrivateIpv4(Number(v4[1]), Number(v4[2]));
  if (host.includes(':')) return ['fe8', 'fe9', 'fea', 'feb', 'fc', 'fd'].some((p) => host.startsWith(p));
  return false;
}

// A URL acceptable for either list, normalised, or null.
function acceptable(url, defaultPrivate) {
  const normal = normalizeServerUrl(url);
  if (!normal) return null;
  if (!defaultPrivate && isPrivateServerUrl(normal)) return null;
  return normal;
}

// `defaultServerUrl` is always first in the list and never stored.
export function createServerList({ storage, log, defaultServerUrl }) {
  const defaultIsPrivate = () => isPrivateServerUrl(defaultServerUrl);
  const normalizedDefault = () => normalizeServerUrl(defaultServerUrl) ?? defaultServerUrl;

  function getKnownServers() {
    let stored = [];
    const text = storage.read(KNOWN_KEY);
    if (text) {
      try {
        const parsed = JSON.parse(text);
        if (Array.isArray(parsed)) stored = parsed;
      } catch {
        log.discovery.warn('known-servers storage was corrupt — resetting');
        storage.remove(KNOWN_KEY);
      }
    }
    const defaultPrivate = defaultIsPrivate();
    const kept = [];
    for (const entry of stored) {
      if (typeof entry !== 'string') continue;
      const normal = defaultPrivate ? normalizeServerUrl(entry) : acceptable(entry, false);
      if (normal) kept.push(normal);
    }
    if (!defaultPrivate && kept.length < stored.length) {
      storage.write(KNOWN_KEY, JSON.stringify(kept));
      log.discovery.info(`pruned ${stored.length - kept.length} private node URL(s) from known servers`);
    }
    const first = normalizedDefault();
    return [first, ...kept.filter((u) => u !== first)];
  }

  function resetKnownServers() {
    storage.remove(KNOWN_KEY);
  }

  function readSuggested() {
    const text = storage.read(SUGGESTED_KEY);
    if (text == null) return [];
    try {
      const parsed = JSON.parse(text);
      return Array.isArray(parsed) ? parsed.filter((e) => typeof e === 'string') : [];
    } catch {
      storage.remove(SUGGESTED_KEY);
      return [];
    }
  }

  // Peer-suggested nodes are only remembered: nothing dials or shows them.
  function addSuggestedServers(urls) {
    const set = new Set(readSuggested());
    const defaultPrivate = defaultIsPrivate();
    const known = getKnownServers();
    let added = false;
    for (const url of urls ?? []) {
      if (set.size >= maxServerListSize) break;
      const normal = acceptable(url, defaultPrivate);
      if (!normal || known.includes(normal) || set.has(normal)) continue;
      set.add(normal);
      added = true;
    }
    if (added) {
      storage.write(SUGGESTED_KEY, JSON.stringify(Array.from(set)));
      log.discovery.info(`peer-suggested nodes: ${set.size} (not auto-dialed)`);
    }
  }

  function addKnownServers(urls, { trusted = false } = {}) {
    if (!trusted) {
      addSuggestedServers(urls);
      return;
    }
    const list = getKnownServers();
    const defaultPrivate = defaultIsPrivate();
    let added = false;
    for (const url of urls ?? []) {
      if (list.length >= maxServerListSize) break;
      const normal = acceptable(url, defaultPrivate);
      if (!normal || list.includes(normal)) continue;
      list.push(normal);
      added = true;
    }
    if (added) {
      storage.write(KNOWN_KEY, JSON.stringify(list.slice(1)));
      log.discovery.info(`known servers: ${list.length} total`);
    }
  }

  function setPreferredServer(url) {
    const normal = normalizeServerUrl(url);
    if (!normal) {
      log.discovery.warn('invalid preferred server url');
      return;
    }
    storage.write(PREFERRED_KEY, normal);
  }

  return {
    getDefaultServerUrl: () => defaultServerUrl,
    getKnownServers,
    resetKnownServers,
    addKnownServers,
    addSuggestedServers,
    getPreferredServer: () => storage.read(PREFERRED_KEY),
    setPreferredServer,
    clearPreferredServer: () => storage.remove(PREFERRED_KEY),
  };
}
