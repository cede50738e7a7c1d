// What a network run says about its links: the connection sets it publishes
// to the screens, and the contacts it is linked to, reported to the own
// devices (each shows a contact linked elsewhere as it shows there).
import { wire } from '../../net/wire.js';
import { isSelfKey } from '../../net/presence.js';
import { linkedContactsMessage, linkReportDelayMs } from '../../net/own-device-links.js';

export function sameSet(a, b) {
  if (a.size !== b.size) return false;
  for (const v of a) if (!b.has(v)) return false;
  return true;
}

// The published connection sets, replaced only when their members change.
// `state`: the published state (state.js).
export function connectionsChanged(r, state) {
  if (r.stopped) return;
  const ids = r.connMgr.getConnectedPeerIds();
  const own = r.identityRef.current?.public_key;
  if (own && Array.from(ids).some(isSelfKey)) ids.add(own);
  const reconnecting = r.connMgr.getReconnectingPeerIds();
  const unreachable = r.lifecycle?.unreachablePeerIds() ?? new Set();
  const now = state.get();
  state.publish({
    connectedPeerIds: sameSet(ids, now.connectedPeerIds) ? now.connectedPeerIds : ids,
    reconnectingPeerIds: sameSet(reconnecting, now.reconnectingPeerIds) ? now.reconnectingPeerIds : reconnecting,
    unreachablePeerIds: sameSet(unreachable, now.unreachablePeerIds) ? now.unreachablePeerIds : unreachable,
  });
  scheduleLinkReport(r);
}

// This device's linked contacts, on `conn` (an own device's link that just
// opened) or on every own-device link.
export function reportLinks(r, conn) {
  if (r.stopped) return;
  const { presence } = r.session;
  const own = r.identityRef.current?.public_key ?? null;
  const text = wire(linkedContactsMessage(r.connMgr.getConnectedPeerIds(), own, (key) => presence.resolvePresence(key, true)));
  if (conn) {
    if (conn.isOpen) conn.send(text);
    return;
  }
  if (text === r.lastLinkReport) return;
  r.lastLinkReport = text;
  for (const key of r.connMgr.getConnectedPeerIds()) if (isSelfKey(key)) r.connMgr.sendTo(key, text);
}

export function scheduleLinkReport(r) {
  if (r.stopped || r.linkReportTimer !== null) return;
  r.linkReportTimer = r.session.clock.setTimeout(() => {
    r.linkReportTimer = null;
    reportLinks(r);
  }, linkReportDelayMs);
}
