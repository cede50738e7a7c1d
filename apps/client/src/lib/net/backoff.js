// Per-key retry timer with exponential delay and jitter. Pass the session's
// clock as `options.clock`, so that closing the session stops the retries.
import { createClock } from '../platform/clock.js';

export class BackoffScheduler {
  constructor(options = {}, log = undefined) {
    this.clock = options.clock ?? createClock();
    this.baseDelayMs = options.baseDelayMs ?? 1000;
    this.maxDelayMs = options.maxDelayMs ?? 30000;
    this.maxRetries = options.maxRetries ?? Infinity;
    this.log = log;
    this.peers = new Map();
  }

  getDelay(attempt) {
    const capped = Math.min(this.baseDelayMs * 2 ** attempt, this.maxDelayMs);
    const jitter = capped * 0.25 * (2 * Math.random() - 1);
    return Math.max(0, Math.round(capped + jitter));
  }

  scheduleRetry(key, fn) {
    const entry = this.peers.get(key) ?? { attempt: 0, timer: null };
    const key8 = String(key).slice(0, 8);
    if (entry.attempt >= this.maxRetries) {
      this.log?.warn(`retry exhausted for ${key8}... (${this.maxRetries} attempts)`);
      this.peers.delete(key);
      return false;
    }
    if (entry.timer) this.clock.clearTimeout(entry.timer);
    const delay = this.getDelay(entry.attempt);
    this.log?.info(`scheduling retry #${entry.attempt + 1} for ${key8}... in ${delay}ms`);
    entry.timer = this.clock.setTimeout(() => {
      entry.timer = null;
      fn();
    }, delay);
    entry.attempt += 1;
    this.peers.set(key, entry);
    return true;
  }

  reset(key) {
    this.cancel(key);
  }

  cancel(key) {
    const entry = this.peers.get(key);
    if (entry?.timer) this.clock.clearTimeout(entry.timer);
    this.peers.delete(key);
  }

  cancelAll() {
    for (const entry of this.peers.values()) if (entry.timer) this.clock.clearTimeout(entry.timer);
    this.peers.clear();
  }

  hasPending(key) {
    return Boolean(this.peers.get(key)?.timer);
  }

  isRetrying(key) {
    return this.peers.has(key);
  }

  getAttemptCount(key) {
    return this.peers.get(key)?.attempt ?? 0;
  }

  getRetryingPeerIds() {
    return new Set(this.peers.keys());
  }
}
