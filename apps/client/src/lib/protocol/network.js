// The networking layer's core for one session: start-up, the discovery
// node's events, the connection lifecycle (lib/protocol/lifecycle.js) and the
// operations the screens call, published as one record (the network context).
// Its parts are under network/: the run's record and how it stops, its
// start-up steps, the node's events, the operations, the published state and
// record.
//
// createNetwork() makes nothing run. start() begins a run: the stores load,
// the node is dialled and the timers start; stop() ends it, and a later
// start() begins a new one. Between runs every operation does nothing.
import { createStore } from '../platform/store.js';
import { DiscoveryClient } from '../net/discovery-client.js';
import { pushSyncNotice } from '../net/sync-push.js';
import { createNetworkState } from './network/state.js';
import { createRun, runSteps, stopRun } from './network/run.js';
import { scheduleLinkReport } from './network/links.js';
import { startUpSteps, watchRun } from './network/start-up.js';
import { createOperations } from './network/operations.js';
import { createPublishedRecord } from './network/published-record.js';

export { dialIntervalMs } from './network/start-up.js';

/**
 * @param session the session record (commands, storage, clock, log, metrics,
 *   servers, blocklist, notifications, sounds, stores, keys, contactRequests,
 *   limits, presence, activity, geo, iceServers, deviceId)
 * @param platform { createPeerConnection(key, sendSignal, handlers, role),
 *   usesNativeTransport, createDiscoveryClient(peerId, displayName, handlers, geo) }
 */
export function createNetwork(session, platform) {
  const { log, keys, presence } = session;
  const notifier = createStore();
  const state = createNetworkState(notifier.notify);
  let run = null;
  const currentRun = () => run;
  // Shared by every run: the call layer fills bridgeRef once, and reads the
  // identity through identityRef (null between runs and until start-up read it).
  const bridgeRef = { current: null };
  const identityRef = { current: null };
  const steps = startUpSteps({ session, platform, state });

  // Key and presence changes re-publish the record; a presence change of a
  // linked contact goes to the own devices too.
  keys.subscribe(notifier.notify);
  presence.subscribe(() => {
    notifier.notify();
    if (run) scheduleLinkReport(run);
  });
  session.ownLinks.subscribe(() => {
    notifier.notify();
    run?.lifecycle.yieldToOwnDevices();
  });

  function start() {
    if (run) return;
    identityRef.current = null;
    const r = createRun({ session, platform, identityRef, bridgeRef, state });
    run = r;
    state.reset();
    r.fileMgr.restoreReceives();
    notifier.notify();
    session.contactRequests.sentContactRequests.clear();
    watchRun(r, { session });
    r.started = runSteps(r, steps).catch((err) => log.app.error('network start-up failed:', err));
  }

  function stop() {
    const r = run;
    if (!r) return;
    run = null;
    stopRun(r);
    identityRef.current = null;
    state.reset();
    notifier.notify();
  }

  const operations = createOperations({ session, currentRun, state });
  const getContext = createPublishedRecord({ session, state, version: notifier.getVersion, currentRun, operations });

  return {
    start,
    stop,
    // The session the network runs in; the call layer takes its stores.
    session,
    bridgeRef,
    identityRef,
    isRunning: () => run !== null,
    // The current run's inner record (connMgr, discoveryClient, lifecycle, ...),
    // for the tests; null between runs.
    currentRun,
    // Resolves when the current run's start-up steps have finished.
    whenStarted: () => run?.started ?? Promise.resolve(),
    getContext,
    // Tells the own devices that rows changed here; nothing between runs.
    pushSyncNotice: () => {
      if (run) pushSyncNotice(run.syncContext());
    },
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

export function defaultDiscoveryClientFactory({ WebSocket, clock, log, servers, getDeviceId }) {
  return (peerId, displayName, handlers, geo) =>
    new DiscoveryClient(peerId, displayName, handlers, geo, {
      WebSocket,
      clock,
      log,
      getKnownServers: () => servers.getKnownServers(),
      getPreferredServer: () => servers.getPreferredServer(),
      getDeviceId,
    });
}
