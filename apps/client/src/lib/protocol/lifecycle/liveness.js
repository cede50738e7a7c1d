// Whether the links of one network run still reach their peers: a link
// silent too long is asked for a sign of life, and one whose transport is
// dead (open, but ICE no longer healthy) is reaped.
import { wire } from '../../net/wire.js';
import { id8 } from '../../platform/log.js';

export const zombieGraceMs = 6000;
// A link that has carried nothing from its peer this long is asked for a
// sign of life ("presence", which every peer of this program answers); one
// that gives none within probeAnswerMs, and whose transport was not heard
// from meanwhile either, is closed and its peer counts as offline, so a
// vanished peer's messages queue again. A peer of another program need not
// answer a presence, but its WebRTC stack keeps answering the transport's
// connectivity checks while it lives.
export const silentLinkMs = 15000;
export const probeAnswerMs = 5000;
// A nudge that comes from the very device a healthy-looking link is with
// says that device has lost its side of the link (it restarted: a device
// with the link open does not dial). The probe it calls for is answered
// within this long by a device that still has the link.
export const restartProbeMs = 1000;
// A probe still in this side's own send buffer (a large transfer ahead of
// it) has not reached the peer: its answer is waited for up to this long.
export const probeBufferedMs = 30000;

/**
 * @param run the network's record of the run (connMgr, usesNativeTransport)
 * @param links the run's link states (link-states.js)
 * @param closeStaleLink (key, why, peer, reason): ends a link whose peer is gone
 * @param endLink (key, reason): ends a link (open-close.js)
 */
export function createLiveness({ run, session, clock, log, links, closeStaleLink, endLink }) {
  const { connMgr } = run;
  const { presence } = session;
  const liveness = new Map(); // connection key -> { conn, heardAt, probedAt, timer }
  // Keys to which this side sent a presence of its own (not an answer) that
  // no presence from the peer has followed yet.
  const presenceUnanswered = new Set();
  const unhealthySince = new Map(); // connection key -> ms

  // ---- silent links --------------------------------------------------------------

  function sendPresence(key, conn, { answer = false } = {}) {
    if (!answer) presenceUnanswered.add(key);
    conn.send(wire({ type: 'presence', status: session.activity.getLocalStatus(), nativeVoice: run.usesNativeTransport }));
  }

  function watchLink(key, conn) {
    const old = liveness.get(key);
    if (old) clock.clearTimeout(old.timer);
    const entry = { conn, heardAt: clock.now(), probedAt: null, timer: null };
    liveness.set(key, entry);
    entry.timer = clock.setTimeout(() => checkLink(key, entry), silentLinkMs);
  }

  function stopWatching(key) {
    clock.clearTimeout(liveness.get(key)?.timer);
    liveness.delete(key);
    presenceUnanswered.delete(key);
  }

  function heardFrom(key, conn) {
    const entry = liveness.get(key);
    if (!entry || entry.conn !== conn) return;
    entry.heardAt = clock.now();
    entry.probedAt = null;
    links.move(conn, 'heard');
  }

  function transportChecks(conn) {
    return Promise.resolve(conn.transportChecks?.() ?? null).catch(() => null);
  }

  // Whether some candidate pair carried more of the peer's checks than at the probe.
  function transportHeardSince(before, now) {
    return before !== null && now !== null && Object.keys(now).some((pair) => pair in before && now[pair] > before[pair]);
  }

  // `nudged`: the probe answers a nudge of the link's peer.
  function probeLink(key, entry, answerMs = probeAnswerMs, nudged = false) {
    entry.probedAt = clock.now();
    links.move(entry.conn, 'probed');
    entry.nudged = nudged;
    entry.transportAtProbe = transportChecks(entry.conn);
    sendPresence(key, entry.conn);
    clock.clearTimeout(entry.timer);
    entry.timer = clock.setTimeout(() => checkLink(key, entry), answerMs);
  }

  async function checkLink(key, entry) {
    if (liveness.get(key) !== entry) return;
    if (connMgr.get(key) !== entry.conn || !entry.conn.isOpen) {
      liveness.delete(key);
      return;
    }
    if (entry.probedAt !== null) {
      if ((entry.conn.bufferedAmount ?? 0) > 0 && clock.now() - entry.probedAt < probeBufferedMs) {
        entry.timer = clock.setTimeout(() => checkLink(key, entry), probeAnswerMs);
        return;
      }
      const [before, now] = await Promise.all([entry.transportAtProbe, transportChecks(entry.conn)]);
      if (liveness.get(key) !== entry) return;
      if (entry.probedAt !== null && transportHeardSince(before, now)) heardFrom(key, entry.conn);
      if (entry.probedAt !== null) {
        liveness.delete(key);
        closeStaleLink(key, 'probe unanswered', entry.nudged ? 'online' : null, 'unanswered');
        return;
      }
    }
    const silent = clock.now() - entry.heardAt;
    if (silent < silentLinkMs) entry.timer = clock.setTimeout(() => checkLink(key, entry), silentLinkMs - silent);
    else probeLink(key, entry);
  }

  // The watched link `conn` of `key` is probed now, unless a probe is out already.
  function probeWatched(key, conn, answerMs, nudged) {
    const entry = liveness.get(key);
    if (entry?.conn === conn && entry.probedAt === null) probeLink(key, entry, answerMs, nudged);
  }

  // A nudge of the peer of a link that looks healthy: probed, sooner when
  // the nudge came from the link's own device.
  function probeNudged(key, conn, fromLinkDevice) {
    probeWatched(key, conn, fromLinkDevice ? restartProbeMs : probeAnswerMs, true);
  }

  // The node no longer lists the own device a healthy-looking link is with:
  // it has left, or lost only its node connection. A device that still has
  // the link answers within restartProbeMs, so one that left is known gone
  // then, not only once its transport times out, and the contacts it held
  // links to are dialled from here.
  function probeDeparted(key, conn) {
    probeWatched(key, conn, restartProbeMs, false);
  }

  function broadcastPresence() {
    for (const key of connMgr.getConnectedPeerIds()) sendPresence(key, connMgr.get(key));
  }

  // A "presence" from the peer is answered with one, unless it follows one
  // of this side's own: then it is the answer (or crossed it). Answers are
  // never answered, so a probe gets one reply and nothing bounces.
  function onPeerPresence(key) {
    if (presenceUnanswered.delete(key)) return;
    const conn = connMgr.get(key);
    if (conn?.isOpen) sendPresence(key, conn, { answer: true });
  }

  // ---- reaping -------------------------------------------------------------------

  function reapZombies(force = false) {
    const now = clock.now();
    let reaped = false;
    const open = connMgr.getConnectedPeerIds();
    for (const key of Array.from(unhealthySince.keys())) if (!open.has(key)) unhealthySince.delete(key);
    for (const key of open) {
      const conn = connMgr.get(key);
      if (conn.isHealthy) {
        unhealthySince.delete(key);
        continue;
      }
      if (!unhealthySince.has(key)) unhealthySince.set(key, now);
      if (!force && now - unhealthySince.get(key) < zombieGraceMs) continue;
      log.info(`reaping zombie connection to ${id8(key)}... (open but ICE dead) — will re-pair`);
      endLink(key, 'reaped');
      presence.clearConnecting(key);
      reaped = true;
    }
    if (reaped) connMgr.notifyConnectionsChanged();
    return reaped;
  }

  return {
    sendPresence,
    watchLink,
    stopWatching,
    heardFrom,
    probeNudged,
    probeDeparted,
    // Whether `conn` is the watched link of `key` (it opened and is its key's).
    isWatched: (key, conn) => liveness.get(key)?.conn === conn,
    broadcastPresence,
    onPeerPresence,
    reapZombies,
    forgetUnhealthy: (key) => unhealthySince.delete(key),
    forgetAllUnhealthy: () => unhealthySince.clear(),
  };
}
