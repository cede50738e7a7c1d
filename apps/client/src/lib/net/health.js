import { getDefaultServerUrl } from './servers.js';

// The default node's health address: ws:// read as http://, wss:// as https://.
export function healthUrl(serverUrl = getDefaultServerUrl()) {
  const http = serverUrl.startsWith('wss://') ? `https://${serverUrl.slice(6)}` : serverUrl.replace(/^ws:\/\//, 'http://');
  return `${http.replace(/\/+$/, '')}/health`;
}

// {nodes, peers} of the default node; throws when it cannot be asked.
export async function probeHealth(fetcher = globalThis.fetch) {
  const res = await fetcher(healthUrl());
  if (!res.ok) throw new Error(`health check answered ${res.status}`);
  const body = await res.json();
  return {
    nodes: typeof body?.nodes === 'number' ? body.nodes : 1,
    peers: typeof body?.peers === 'number' ? body.peers : 0,
  };
}
