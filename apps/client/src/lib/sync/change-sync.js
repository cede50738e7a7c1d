// Change sync between databases. Over an open link each side asks for the
// changes it has not applied yet ("cr-sync-request" with the version it got
// to; change-asking.js), answers such asks with pages of its own changes
// ("cr-sync-response"; change-serving.js), applies what it receives
// (change-applying.js) and keeps, per connection key, how far it got
// (change-sync-states.js). Own devices exchange messages, contacts and
// contact tombstones; a contact gets only the message rows of its own
// conversation (changes.js). Own devices are told of new changes with
// "cr-sync-push" (net/sync-push.js). Without a local site id (no CRDT
// extension) the link uses message sync instead.
//
// Here: the handlers of the three messages. They get (context, key,
// message) with the connection key. The context is a SyncContext (or a
// PeerMessageContext, which carries the same fields): connMgr, crSyncMap,
// localSiteId, localPeerId and the session.
import { isInteger, isNonEmptyString } from '../net/limits.js';
import { id8 } from '../platform/log.js';
import { applyChangeSet } from './change-applying.js';
import { requestChanges } from './change-asking.js';
import { holdChangeSetAsk, serveChangeSet } from './change-serving.js';

function rejectMessage(context, text) {
  context.session.log.webrtc.warn(text);
  context.session.metrics.count('webrtc.rejected', 1);
}

// Rated here, not by the dispatcher: an ask over the rate is held, not dropped.
export async function handleCrSyncRequestMessage(context, key, message) {
  const inRate = context.session.limits.checkRateLimit(key, 'cr-sync-request');
  if (!isNonEmptyString(message.siteId) || !isInteger(message.sinceVersion)) {
    rejectMessage(context, `rejected invalid cr-sync-request from ${id8(key)}`);
    return;
  }
  if (inRate) await serveChangeSet(context, key, message.siteId, message.sinceVersion);
  else holdChangeSetAsk(context, key, message.siteId, message.sinceVersion);
}

export async function handleCrSyncResponseMessage(context, key, message, textLength) {
  if (!Array.isArray(message.changes)) {
    rejectMessage(context, `rejected invalid cr-sync-response from ${id8(key)}`);
    return;
  }
  await applyChangeSet(context, key, message.changes, textLength);
}

export function handleCrSyncPushMessage(context, key) {
  requestChanges(context, key);
}
