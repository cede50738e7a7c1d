export const peerProtocolVersion = 3;
export const heartbeatIntervalMs = 30000;
export const heartbeatGraceMs = 10000;
export const discoveryProtocolVersion = 2;

const ua = typeof navigator !== 'undefined' ? navigator.userAgent || '' : '';
const platform = typeof navigator !== 'undefined' ? navigator.platform || '' : '';
const hasTouchEnd = typeof document !== 'undefined' && 'ontouchend' in document;

export const isAppleTouchDevice = /iPhone|iPad|iPod/.test(ua) || (platform === 'MacIntel' && hasTouchEnd);
export const isAndroid = /Android/.test(ua);
export const callsSupported = !isAndroid;
