// Values fixed when the interface is built; the version is package.json's.
// The window's content policy is built from the same settings
// (src/build/content-policy.js).
import { localNodeUrl } from './build-defaults.js';

export const appVersion = __APP_VERSION__;

// The discovery node every installation starts from; always first in the node
// list. By default the node on this machine that `make run` starts; a build
// for another node sets VITE_DEFAULT_SERVER_URL (a wss:// address, or ws://
// on the local host: the page's content policy admits no other).
export const defaultServerUrl = import.meta.env?.VITE_DEFAULT_SERVER_URL || localNodeUrl;

// An IP-geolocation service answering {status, lat, lon}, asked for a coarse
// location when the platform gives none. Empty unless the build names one
// (VITE_GEO_LOOKUP_URL): asking tells a third party the user's address and
// when the app runs. Without it the location comes from the platform only;
// with it the window's content policy admits that one address as well.
export const geoLookupUrl = import.meta.env?.VITE_GEO_LOOKUP_URL || '';

// The STUN server of the voice connection to an agent peer when the node
// named no ICE servers. None by default: that connection then uses host
// candidates only.
export const agentStunUrl = import.meta.env?.VITE_AGENT_STUN_URL || '';
