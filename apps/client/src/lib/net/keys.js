// Key exchange, key pinning and identity rotation notices.
//
// A peer's X25519 key is learnt from its signed "key-exchange" and pinned on
// first use. A later, different key raises a warning and is not used: every
// send that would encrypt to that peer is held (isKeyHeld) until the user
// accepts the new key. Keys are compared without regard to case and kept
// lower-case.
// The same exchange proves who is on a link: the peer's messages that
// change state act, and this side's go, only once it verified on that link.
// Each handler gets (context, key, message) with the connection key.
// An identity has one X25519 key, the Montgomery form of its peer id, and an
// exchange carrying any other is refused. So a peer this device knows but
// has pinned nothing for (a contact or a conversation that came from another
// own device) is given that key to open and seal with; its first exchange
// then pins it.
import { createStore } from '../platform/store.js';
import { appVersion } from '../platform/config.js';
import { isNonEmptyString, isPublicKeyHex } from './limits.js';
import { isSelfKey } from './presence.js';
import { id8 } from '../platform/log.js';

// Stored for a rotated identity by older versions of this program.
export const pendingKeyPlaceholder = 'pending-key-exchange';

// The session's key state: the keys in use, the open warnings, rotation
// notices and peers' application versions. A store: `subscribe`/`getVersion`,
// and `getState()` whose members are replaced (never changed in place) when
// they change, so readers can compare them by identity.
export function createKeyRing({ commands, clock, log = null }) {
  // peer id -> X25519 key in use. Holds only keys the user accepted: the own
  // key, pinned keys, and keys pinned by a first exchange or a dismissed
  // warning.
  const peerX25519Ref = new Map();
  // What each link proved: link -> { exchanged, verified, pending, announced }.
  // The node names the peer of every link, so a link proves who is on it only
  // by the peer's signed key exchange on that very link (one per link; a
  // second is dropped). `pending` is the promise of the check while it runs;
  // `announced` says this side's own key exchange went out on the link.
  const links = new WeakMap();
  const notifier = createStore();
  let state = { keyWarnings: new Map(), keyRotations: [], peerVersions: new Map(), peerKeyVersion: 0 };
  // Peer ids whose key is being derived, and those that name no key.
  const deriving = new Set();
  const underivable = new Set();

  function update(changes) {
    state = { ...state, ...changes };
    notifier.notify();
  }

  function getPeerX25519Key(peerId) {
    return peerX25519Ref.get(peerId);
  }

  // True while a key warning for the peer stands: nothing may be encrypted
  // to it then.
  function isKeyHeld(peerId) {
    return state.keyWarnings.has(peerId);
  }

  function onKeyVerified() {
    update({ peerKeyVersion: state.peerKeyVersion + 1 });
  }

  function onKeyWarning(peerId, warning) {
    const keyWarnings = new Map(state.keyWarnings);
    keyWarnings.set(peerId, warning);
    update({ keyWarnings });
  }

  function onPeerVersion(key, version) {
    if (state.peerVersions.get(key) === version) return;
    const peerVersions = new Map(state.peerVersions);
    peerVersions.set(key, version);
    update({ peerVersions });
  }

  function forgetPeerVersion(key) {
    if (!state.peerVersions.has(key)) return;
    const peerVersions = new Map(state.peerVersions);
    peerVersions.delete(key);
    update({ peerVersions });
  }

  function onKeyRotated(oldPeerId, newPeerId) {
    update({ keyRotations: [...state.keyRotations, { oldPeerId, newPeerId, timestamp: clock.now() }] });
  }

  function linkRecord(link) {
    let record = links.get(link);
    if (!record) links.set(link, (record = { verified: false, pending: null, announced: false, exchanged: false }));
    return record;
  }

  // Starts the check of the first key exchange on `link`: a function that
  // settles it (verified or not; once). Null for any later exchange.
  function startExchangeOn(link) {
    const record = linkRecord(link);
    if (record.exchanged) return null;
    record.exchanged = true;
    let resolve;
    record.pending = new Promise((r) => {
      resolve = r;
    });
    return (verified) => {
      if (!record.pending) return;
      record.verified = verified === true;
      record.pending = null;
      resolve(record.verified);
    };
  }

  // Whether `link` carried the peer's verified key exchange: a boolean, or
  // the promise of one while that exchange is being checked.
  function linkVerification(link) {
    const record = link ? links.get(link) : undefined;
    if (!record) return false;
    return record.pending ?? record.verified;
  }

  // Readers of isLinkProven (the call button) hear of a link it completes.
  function markAnnounced(link) {
    const record = linkRecord(link);
    if (record.announced) return;
    record.announced = true;
    if (record.verified) notifier.notify();
  }

  // True once both sides' key exchanges crossed `link`: what changes the
  // peer's state may go on it (and arrives after the own exchange).
  function isLinkProven(link) {
    const record = link ? links.get(link) : undefined;
    return Boolean(record?.verified && record.announced);
  }

  // Accepts the new key of a warning: pinned, used from now on, the hold
  // lifted. Rejects (and the warning stays) when the write fails.
  async function dismissKeyWarning(peerId) {
    const warning = state.keyWarnings.get(peerId);
    if (!warning) return;
    await commands.dbSaveKnownKey({ peerId, x25519Public: warning.newKey });
    peerX25519Ref.set(peerId, warning.newKey);
    const keyWarnings = new Map(state.keyWarnings);
    keyWarnings.delete(peerId);
    update({ keyWarnings, peerKeyVersion: state.peerKeyVersion + 1 });
  }

  function dismissKeyRotation(oldPeerId) {
    const keyRotations = state.keyRotations.filter((n) => n.oldPeerId !== oldPeerId);
    if (keyRotations.length !== state.keyRotations.length) update({ keyRotations });
  }

  // Start-up: the own key first, then every pinned key not in the map yet
  // (seedKnownKeys returns how many rows there were).
  function seedOwnKey(ownPeerId, x25519) {
    peerX25519Ref.set(ownPeerId, x25519.toLowerCase());
  }

  function seedKnownKeys(rows) {
    for (const row of rows) {
      if (peerX25519Ref.has(row.peerId)) continue;
      const value = String(row.x25519Public);
      peerX25519Ref.set(row.peerId, isPublicKeyHex(value) ? value.toLowerCase() : value);
    }
    if (rows.length > 0) update({ peerKeyVersion: state.peerKeyVersion + 1 });
    return rows.length;
  }

  // Gives each of `peerIds` that has no key in use the key of its peer id.
  // Resolves to how many got one; the key version moves when any did, so
  // what shows their records opens them again.
  async function learnDerivedKeys(peerIds) {
    const wanted = Array.from(new Set(peerIds)).filter(
      (id) => isPublicKeyHex(id) && !peerX25519Ref.has(id) && !deriving.has(id) && !underivable.has(id),
    );
    if (wanted.length === 0) return 0;
    for (const id of wanted) deriving.add(id);
    let learnt = 0;
    try {
      for (const id of wanted) {
        let key;
        try {
          key = String(await commands.x25519PublicKeyOfPeer({ peerId: id })).toLowerCase();
        } catch (err) {
          underivable.add(id);
          log?.crypto.warn(`no X25519 key for ${id8(id)}... — its peer id is not a public key:`, err);
          continue;
        }
        // A key exchange may have pinned one meanwhile.
        if (peerX25519Ref.has(id) || !isPublicKeyHex(key)) continue;
        peerX25519Ref.set(id, key);
        learnt += 1;
      }
    } finally {
      for (const id of wanted) deriving.delete(id);
    }
    if (learnt > 0) update({ peerKeyVersion: state.peerKeyVersion + 1 });
    return learnt;
  }

  return {
    peerX25519Ref,
    getPeerX25519Key,
    learnDerivedKeys,
    isKeyHeld,
    onKeyVerified,
    onKeyWarning,
    onPeerVersion,
    forgetPeerVersion,
    onKeyRotated,
    startExchangeOn,
    linkVerification,
    markAnnounced,
    isLinkProven,
    dismissKeyWarning,
    dismissKeyRotation,
    seedOwnKey,
    seedKnownKeys,
    getState: () => state,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

// Open sequence: the own X25519 key, signed afresh for this connection.
// `send(text)` puts a text on the opened connection `link`, which is marked
// announced once it took the exchange.
export async function sendKeyExchange({ session, wire }, key, ownX25519, link, send) {
  if (isSelfKey(key) || !ownX25519) return;
  let signature;
  try {
    signature = await session.commands.signKeyExchange({ x25519PublicHex: ownX25519 });
  } catch (err) {
    session.log.crypto.error('failed to sign key exchange — skipping (unsigned keys are a MITM risk):', err);
    return;
  }
  if (send(wire({ type: 'key-exchange', x25519PublicKey: ownX25519, signature, appVersion })) !== false) session.keys.markAnnounced(link);
}

export const rotationDrainMaxMs = 2000;
const rotationDrainPollMs = 25;

// "key-rotated" on every open connection, own devices included (they refuse
// it). Resolves once every link it went out on has handed its data to the
// network (nothing buffered), or after 2 s: the caller then reloads the page,
// which closes the links.
export function broadcastKeyRotation({ connMgr, wire, clock }, oldPublicKey, newPublicKey, signature) {
  const text = wire({ type: 'key-rotated', oldPublicKey, newPublicKey, signature });
  const sentOn = [...connMgr.getConnectedPeerIds()];
  for (const key of sentOn) connMgr.sendTo(key, text);
  const drained = () => sentOn.every((key) => !(connMgr.get(key)?.dataChannel?.bufferedAmount > 0));
  const started = clock.now();
  return new Promise((resolve) => {
    const poll = () => {
      if (drained() || clock.now() - started >= rotationDrainMaxMs) return resolve();
      // A closed session starts no timers: nothing is left to wait for.
      if (clock.setTimeout(poll, rotationDrainPollMs) === undefined) resolve();
    };
    poll();
  });
}

export async function handleKeyExchangeMessage(context, key, message) {
  const { log, metrics, keys } = context.session;
  const { x25519PublicKey, signature } = message;
  if (!isPublicKeyHex(x25519PublicKey) || !isNonEmptyString(signature)) {
    log.webrtc.warn(`rejected invalid key-exchange from ${id8(key)}`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  // One per link: a peer has one key, announced once when the link opens.
  // The link's check starts here, before the first wait, so that a message
  // right behind the exchange finds it running.
  const link = context.link ?? context.connMgr?.get(key) ?? null;
  const settle = link ? keys.startExchangeOn(link) : () => {};
  if (!settle) {
    log.webrtc.warn(`rejected second key-exchange on the link to ${id8(key)}`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  let verified = false;
  try {
    verified = await verifyAndPin(context, key, x25519PublicKey, signature);
  } finally {
    settle(verified);
  }
  if (!verified) return;
  context.onKeyVerified(key, link);
  if (typeof message.appVersion === 'string') context.onPeerVersion(key, message.appVersion);
}

// The signature, the key's tie to the peer id and the pinning: true when the
// exchange proves the peer (a changed key raises its warning and still does).
async function verifyAndPin(context, key, x25519PublicKey, signature) {
  const { commands, log, metrics, keys, peerNames } = context.session;
  const offered = x25519PublicKey.toLowerCase();
  const rejected = (text, ...args) => {
    log.crypto.warn(text, ...args);
    metrics.count('crypto.key_exchange_rejected', 1);
  };

  if (!(await commands.verifyKeyExchange({ senderEd25519PubHex: key, x25519PublicHex: x25519PublicKey, signatureHex: signature }))) {
    rejected(`REJECTED X25519 key from ${id8(key)}... — invalid signature`);
    return false;
  }
  // The only key an identity of this system has is the Montgomery form of its
  // peer id. A valid signature over any other 32 bytes proves nothing about
  // them: a node's challenge nonce is signed in the same form.
  if ((await commands.x25519PublicKeyOfPeer({ peerId: key })) !== offered) {
    rejected(`REJECTED X25519 key from ${id8(key)}... — not the key of its peer id`);
    return false;
  }
  metrics.count('crypto.key_exchanges', 1);
  log.crypto.info(`verified X25519 key from ${id8(key)}...`);

  let warned = false;
  let pinned = false;
  try {
    const row = await commands.dbGetKnownKey({ peerId: key });
    if (!row) {
      await commands.dbSaveKnownKey({ peerId: key, x25519Public: offered });
      log.tofu.info(`pinned key for ${id8(key)}...`);
      pinned = true;
    } else if (String(row.x25519Public).toLowerCase() === offered) {
      await commands.dbSaveKnownKey({ peerId: key, x25519Public: offered });
    } else {
      warned = true;
      metrics.count('crypto.key_warnings', 1);
      log.tofu.warn(`KEY CHANGED for ${id8(key)}...`);
      // The pinned key stays in use; sends that would encrypt wait for the user.
      const pinned = String(row.x25519Public);
      keys.peerX25519Ref.set(key, isPublicKeyHex(pinned) ? pinned.toLowerCase() : pinned);
      context.onKeyWarning(key, { oldKey: row.x25519Public, newKey: offered });
    }
  } catch (err) {
    log.tofu.error('TOFU check failed — rejecting key exchange (fail closed):', err);
    metrics.count('crypto.key_exchange_rejected', 1);
    return false;
  }
  if (!warned) keys.peerX25519Ref.set(key, offered);
  if (pinned) peerNames.keyPinned(key);
  return true;
}

export async function handleKeyRotatedMessage(context, key, message) {
  const { commands, log, metrics } = context.session;
  const { oldPublicKey, newPublicKey, signature } = message;
  if (!isPublicKeyHex(oldPublicKey) || !isPublicKeyHex(newPublicKey) || !isNonEmptyString(signature)) {
    log.webrtc.warn(`rejected invalid key-rotated from ${id8(key)}`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  if (key !== oldPublicKey) {
    log.crypto.warn(`rejected key-rotated: sender ${id8(key)} does not match oldPublicKey ${id8(oldPublicKey)}`);
    metrics.count('webrtc.rejected', 1);
    return;
  }
  if (!(await commands.verifyKeyExchange({ senderEd25519PubHex: oldPublicKey, x25519PublicHex: newPublicKey, signatureHex: signature }))) {
    log.crypto.warn(`REJECTED key-rotated from ${id8(key)}... — invalid signature`);
    metrics.count('crypto.key_exchange_rejected', 1);
    return;
  }
  // Nothing is stored for the new id: its own first key exchange pins its
  // own key. Storing the old id's key there would encrypt to the old key
  // after a restart.
  const newPeerId = newPublicKey.toLowerCase();
  context.onKeyRotated(key, newPeerId);
  metrics.count('crypto.key_rotations', 1);
  log.crypto.info(`peer ${id8(key)}... rotated keys → ${id8(newPeerId)}...`);
}
