// The discovery node's events in one network run: its challenge, the
// connection coming and going, the network map, the own devices, signals,
// contact requests, ICE servers and connect results. A client of a run that
// ended may still report (its socket closes late): nothing it says reaches
// the state then.
import * as contactProtocol from '../../net/contact-protocol.js';

/**
 * @param r the run's record (run.js): discoveryClient, lifecycle, sendContext
 * @param session the session (commands, clock, log, servers, iceServers)
 * @param state the published state (state.js)
 */
export function nodeEvents(r, { session, state }) {
  const { lifecycle } = r;
  const { clock, log } = session;
  const { publish } = state;
  const handlers = {
    async onChallenge(nonce) {
      try {
        const signature = await session.commands.signKeyExchange({ x25519PublicHex: nonce });
        if (r.stopped) return;
        r.discoveryClient.sendChallengeResponse(signature);
      } catch (err) {
        log.auth.error('failed to sign challenge:', err);
        return;
      }
      lifecycle.dialContacts();
    },
    onConnected(url) {
      publish({
        connected: true,
        reconnectAttempt: 0,
        connectedServerUrl: url,
        connectedSince: state.get().connectedSince ?? clock.now(),
        hopping: false,
      });
      lifecycle.reapZombies(true);
      // The node's connection came back: the way to the peers may have
      // changed with it (it is what breaks when the machine's does).
      if (r.nodeConnectedBefore) lifecycle.onNetworkChanged('node connection back');
      r.nodeConnectedBefore = true;
    },
    onReconnecting: (attempt) => publish({ reconnectAttempt: attempt }),
    onNetworkMap(topology) {
      publish({ topology });
      session.servers.addKnownServers(
        topology.servers.map((s) => s.url),
        { trusted: true },
      );
    },
    onDisconnected: () => publish({ connected: false, connectedSince: null }),
    onSelfDevices: (deviceIds) => lifecycle.onSelfDevices(deviceIds),
    onSignal: (fromPeerId, payload, fromDeviceId) => lifecycle.onSignal(fromPeerId, payload, fromDeviceId),
    onContactRequest: (fromPeerId, displayName) =>
      contactProtocol
        .handleNodeContactRequest(r.sendContext(), fromPeerId, displayName)
        .catch((err) => log.sync.error('node contact request failed:', err)),
    onIceServers: (servers) => session.iceServers.applyIceServers(servers),
    onConnectResult: (result) => lifecycle.onConnectResult(result),
  };
  const guarded = {};
  for (const [name, fn] of Object.entries(handlers)) {
    guarded[name] = (...args) => {
      if (r.stopped) return undefined;
      return fn(...args);
    };
  }
  return guarded;
}
