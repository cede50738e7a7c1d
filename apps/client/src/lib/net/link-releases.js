// What the features keep for a peer until a link to it can carry it, in one
// list. Each feature holds its items its own way (the delete outbox in local
// storage, the undelivered records in the message store, the folder asks in
// the peer's shares, the offers and transfers in the file manager) and
// registers here what lets them out, with the moments it goes at. The
// moments call `release`, so each lets out the whole list of what waits
// for it:
//
//   proven       the link proved who is on it: both key exchanges crossed it
//                (run once per link, by whichever of the two came last); a
//                link to an own device is proven when it opens
//   keyAccepted  the user accepted the peer's new key: what its warning held
//                goes on the link that stands
//   opened       the link's open sequence is through: asks whose answers the
//                peer sends once it checked this side's key exchange, which
//                went first
//
// What a row reaches: "contacts" (links to a contact), "own" (links to an
// own device) or "any".
import { isSelfKey } from './presence.js';
import { id8 } from '../platform/log.js';

export const linkMoments = { proven: 'proven', keyAccepted: 'key-accepted', opened: 'opened' };

const reaches = {
  contacts: (key) => !isSelfKey(key),
  own: (key) => isSelfKey(key),
  any: () => true,
};

/**
 * @param log the "webrtc" log channel
 */
export function createLinkReleases({ log }) {
  const rows = [];

  // `release(key, link)` lets out what `what` kept for the peer of `key`,
  // on `link`; it may answer a promise.
  function hold(what, { at, links = 'contacts' }, release) {
    rows.push({ what, at: new Set(at), reaches: reaches[links], release });
  }

  // One row that fails leaves the others to go.
  function release(moment, key, link) {
    for (const row of rows) {
      if (!row.at.has(moment) || !row.reaches(key)) continue;
      const failed = (err) => log.warn(`failed to let out ${row.what} to ${id8(key)}...:`, err);
      try {
        Promise.resolve(row.release(key, link)).catch(failed);
      } catch (err) {
        failed(err);
      }
    }
  }

  return { hold, release };
}
