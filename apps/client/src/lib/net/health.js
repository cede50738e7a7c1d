// The node health probe: ws:// read as http://, wss:// as https://, then "/health".
export function healthUrl(serverUrl) {
  const http = serverUrl.startsWith('wss://') ? `https://${serverUrl.slice(6)}` : serverUrl.replace(/^ws:\/\//, 'http://');
  return `${http.replace(/\/+$/, '')}/health`;
}

// {nodes, peers} of the node; throws when it cannot be asked.
export async function probeHealth(serverUrl, fetch) {
  const res = await fetch(healthUrl(serverUrl));
  if (!res.ok) throw new Error(`health check answered ${res.status}`);
  const body = await res.json();
  return {
    nodes: typeof body?.nodes === 'number' ? body.nodes : 1,
    peers: typeof body?.peers === 'number' ? body.peers : 0,
  };
}
