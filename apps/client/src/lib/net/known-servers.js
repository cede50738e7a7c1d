// "known-servers": the node lists peers hand each other. What a peer sends is
// kept only as suggestions, which are never dialled on their own.
import { isStringArray, maxKnownServerUrls } from './limits.js';
import { isValidServerUrl } from './servers.js';

// Open sequence: the own list (the default node first), or null when empty.
export function knownServersMessage(servers) {
  const urls = servers.getKnownServers();
  return urls.length > 0 ? { type: 'known-servers', urls: urls.slice(0, maxKnownServerUrls) } : null;
}

// A list over the limit, or with anything but texts, is ignored whole.
export function handleKnownServersMessage(context, message) {
  const { urls } = message;
  if (!isStringArray(urls, maxKnownServerUrls)) return;
  context.session.servers.addKnownServers(urls.filter(isValidServerUrl));
}
