// Values fixed when the interface is built; the version is package.json's.
export const appVersion = __APP_VERSION__;

// The discovery node every installation starts from; always first in the node
// list. By default the node on this machine that `make run` starts; a build
// for another node sets VITE_DEFAULT_SERVER_URL (a wss:// address, or ws://
// on the local host: the page's content policy admits no other).
export const defaultServerUrl = import.meta.env?.VITE_DEFAULT_SERVER_URL || 'ws://127.0.0.1:9000';

// IP-geolocation service answering {status, lat, lon}. The window's content
// policy refuses it; it only answers where that policy does not apply.
export const geoLookupUrl = import.meta.env?.VITE_GEO_LOOKUP_URL || 'https://ip-api.com/json/?fields=status,lat,lon';

// The STUN server of the voice connection to an agent peer when the node
// named no ICE servers. None by default: that connection then uses host
// candidates only.
export const agentStunUrl = import.meta.env?.VITE_AGENT_STUN_URL || '';
