// The push that tells the user's other devices of new changes here
// ("cr-sync-push"; each asks for them at once), and the state the sync
// modules keep for one session. The message stores' writes of rows the own
// devices exchange push once they landed (`pushingAfterWrites`, which the
// session wraps around the stores' commands), so whatever messaging, files or
// calls record reaches the other devices without a push of its own. Sync
// (above messaging) keeps its state in the record made here; so this module
// stands in net, below them all.
import { rowWriteCommands } from '../native/store-schema.js';
import { isSelfKey } from './presence.js';
import { wire } from './wire.js';

export const pushDelayMs = 200;

// The one push timer, the one contact-snapshot timer, per connection key the
// serve under way, the answer coming in, the message-sync ask it answers,
// the applies of its parts and the refresh of the stores after them, the
// file offers its parts brought that were held back, and the keys whose
// answer failed to apply.
export function createSyncState() {
  return { pushTimer: null, snapshotTimer: null, serving: new Map(), answers: new Map(), messageAsks: new Map(), refreshes: new Map(), applies: new Map(), heldOffers: new Map(), failed: new Set(), saving: new Map() };
}

// The commands of the message stores that write rows of the tables the own
// devices exchange, as the declaration of those tables names them
// ("db_add_message" -> dbAddMessage; the contact list pushes through its own
// change callback).
export const exchangedRowWrites = rowWriteCommands.map((name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase()));

// `commands` whose writes of exchanged rows call `push()` after they
// succeeded: the push goes out once the row is there to be asked for.
export function pushingAfterWrites(commands, push) {
  const wrapped = { ...commands };
  for (const name of exchangedRowWrites) {
    const write = commands[name];
    wrapped[name] = async (args) => {
      const result = await write(args);
      push();
      return result;
    };
  }
  return Object.freeze(wrapped);
}

// One timer for the session: a burst of changes sends one push, 200 ms after
// the last; the context of the last call is the one used.
export function pushSyncNotice(context) {
  const { localPeerId, session } = context;
  const sync = session?.syncState;
  if (!localPeerId || !sync) return;
  if (sync.pushTimer !== null) session.clock.clearTimeout(sync.pushTimer);
  sync.pushTimer = session.clock.setTimeout(() => {
    sync.pushTimer = null;
    const { connMgr } = context;
    const text = wire({ type: 'cr-sync-push' });
    let count = 0;
    for (const key of connMgr.getConnectedPeerIds()) {
      const conn = connMgr.get(key);
      if (!isSelfKey(key) || !conn?.isOpen) continue;
      conn.send(text);
      count += 1;
    }
    if (count > 0) session.log.sync.info(`pushed sync notification to ${count} own device(s)`);
  }, pushDelayMs);
}
