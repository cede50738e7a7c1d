// The open and opening peer connections, one per connection key (a peer id,
// or "self:" and a device id), and the per-key retry timers of their owner.
import { BackoffScheduler } from './backoff.js';
import { isSelfKey } from './presence.js';
import { short } from '../platform/log.js';

export const reuseWindowMs = 15000;


export class RetryScheduler {
  // options: { initialDelayMs, maxDelayMs, maxRetries }, each optional.
  constructor(options = {}, { log, clock }) {
    this.log = log.webrtc;
    this.core = new BackoffScheduler(
      { baseDelayMs: options.initialDelayMs, maxDelayMs: options.maxDelayMs, maxRetries: options.maxRetries, clock },
      { info: (text) => this.log.info(text), warn: (text) => this.log.warn(text) },
    );
  }

  reset(key) {
    if (key) this.core.reset(key);
  }

  scheduleRetry(key, callback) {
    const run = async () => {
      try {
        await callback();
      } catch (err) {
        this.log.error(`retry callback failed for ${short(key)}:`, err);
      }
    };
    if (!this.core.scheduleRetry(key, run)) this.log.warn(`retry exhausted for ${short(key)}`);
    return Promise.resolve();
  }

  cancel(key) {
    this.core.cancel(key);
  }

  cancelAll() {
    this.core.cancelAll();
  }

  isRetrying(key) {
    return this.core.isRetrying(key);
  }

  // A retry of the key waits for its timer.
  isPending(key) {
    return this.core.hasPending(key);
  }

  getRetryingPeerIds() {
    return this.core.getRetryingPeerIds();
  }
}

export class ConnectionManager {
  // deps: { createPeerConnection(key, sendSignal, handlers, role), clock, log }
  constructor(onConnectionsChanged, retryOptions, deps) {
    this.connections = new Map();
    this.onConnectionsChanged = onConnectionsChanged;
    this.retryScheduler = new RetryScheduler(retryOptions ?? {}, deps);
    this.explicitlyClosed = new Set();
    this.localPeerId = null;
    this.deps = deps;
  }

  setLocalPeerId(peerId) {
    this.localPeerId = peerId;
  }

  // role: "offerer" when the caller is about to offer on a new connection,
  // "answerer" when it is made for a received signal. A reused connection
  // keeps the role, handlers and relay it was made with.
  getOrCreate(key, sendSignal, handlers, role) {
    const existing = this.connections.get(key);
    if (existing) {
      const young = this.deps.clock.now() - existing.createdAt < reuseWindowMs;
      if (existing.isOpen || (existing.isAlive && young)) return existing;
      existing.close();
      this.connections.delete(key);
    }
    const conn = this.deps.createPeerConnection(key, sendSignal, handlers, role);
    this.connections.set(key, conn);
    return conn;
  }

  get(key) {
    return this.connections.get(key);
  }

  delete(key) {
    this.connections.delete(key);
  }

  closeAndRemove(key) {
    const conn = this.connections.get(key);
    if (!conn) return;
    this.explicitlyClosed.add(key);
    this.retryScheduler.cancel(key);
    conn.close();
    this.connections.delete(key);
  }

  closeAll() {
    for (const conn of this.connections.values()) conn.close();
    this.connections.clear();
    this.retryScheduler.cancelAll();
    this.explicitlyClosed.clear();
  }

  wasExplicitlyClosed(key) {
    return this.explicitlyClosed.has(key);
  }

  clearExplicitClose(key) {
    this.explicitlyClosed.delete(key);
  }

  getConnectedPeerIds() {
    const out = new Set();
    for (const [key, conn] of this.connections) if (conn.isOpen) out.add(key);
    return out;
  }

  notifyConnectionsChanged() {
    this.onConnectionsChanged?.();
  }

  isReconnecting(key) {
    return this.retryScheduler.isRetrying(key);
  }

  getReconnectingPeerIds() {
    return this.retryScheduler.getRetryingPeerIds();
  }

  values() {
    return this.connections.values();
  }

  // True when an open channel took the text; false when none is open or the
  // channel refused it (too large for it, or the send failed). `bytes`: its
  // UTF-8 length, where the caller knows it.
  sendTo(key, text, bytes) {
    const conn = this.connections.get(key);
    if (conn?.isOpen) return conn.send(text, bytes) !== false;
    if (!key || key !== this.localPeerId) return false;
    let sent = false;
    for (const [k, c] of this.connections) {
      if (isSelfKey(k) && c.isOpen && c.send(text, bytes) !== false) sent = true;
    }
    return sent;
  }
}
