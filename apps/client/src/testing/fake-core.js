// A small stand-in for one device's native core, for tests about the
// network and not about cryptography or storage: an identity whose X25519
// key and signatures are made up but checkable ("sig:<signer>:<bytes>"),
// tables of contacts, pinned keys and app settings, and empty answers for
// messages, reactions, block list and shares. `invoke(name, args)`, like the
// bridge; failures are injected with `fail(name, times?)`. Unlisted commands
// answer null.

// The made-up X25519 key of a made-up peer id: its hex digits reversed.
export const fakeX25519Of = (peerId) => String(peerId).split('').reverse().join('').toLowerCase();

export const fakeSignature = (signer, bytesHex) => `sig:${signer}:${String(bytesHex).toLowerCase()}`;

export function createFakeCore({ peerId, displayName = '', siteId = `site-${String(peerId).slice(0, 8)}` }) {
  const contacts = new Map();
  const knownKeys = new Map();
  const settings = new Map();
  const blocked = new Map();
  const failing = new Map();
  const calls = [];
  let identity = peerId ? { public_key: peerId, display_name: displayName } : null;

  const contactRow = (peerIdOf) => contacts.get(peerIdOf);
  const answers = {
    get_identity_info: () => identity,
    get_x25519_public_key: () => {
      if (!identity) throw 'No identity loaded';
      return fakeX25519Of(identity.public_key);
    },
    x25519_public_key_of_peer: ({ peerId: p }) => fakeX25519Of(p),
    sign_key_exchange: ({ x25519PublicHex }) => {
      if (!identity) throw 'No identity loaded';
      if (!/^[0-9a-fA-F]{64}$/.test(x25519PublicHex)) throw 'x25519 public key must be 32 bytes';
      return fakeSignature(identity.public_key, x25519PublicHex);
    },
    sign_owner_claim: ({ agentPeerId, nonce }) => {
      if (!identity) throw 'No identity loaded';
      return fakeSignature(identity.public_key, `owner-claim:${agentPeerId}:${nonce}`);
    },
    verify_key_exchange: ({ senderEd25519PubHex, x25519PublicHex, signatureHex }) => {
      if (!/^[0-9a-fA-F]{64}$/.test(senderEd25519PubHex)) throw 'invalid ed25519 public key hex';
      return signatureHex === fakeSignature(senderEd25519PubHex.toLowerCase(), x25519PublicHex);
    },
    db_get_site_id: () => siteId,
    db_get_contacts: () => Array.from(contacts.values()),
    db_add_contact: ({ peerId: p, displayName: name, status, direction }) => {
      contacts.set(p, { peerId: p, displayName: name, addedAt: Date.now(), status, direction, updatedAt: Date.now() });
    },
    db_update_contact_status: ({ peerId: p, status }) => {
      const c = contactRow(p);
      if (c) contacts.set(p, { ...c, status });
    },
    db_update_contact_display_name: ({ peerId: p, displayName: name }) => {
      const c = contactRow(p);
      if (c) contacts.set(p, { ...c, displayName: name });
    },
    db_remove_contact: ({ peerId: p }) => {
      contacts.delete(p);
    },
    db_repair_contacts: () => 0,
    db_get_known_key: ({ peerId: p }) => knownKeys.get(p) ?? null,
    db_save_known_key: ({ peerId: p, x25519Public }) => {
      const row = knownKeys.get(p);
      knownKeys.set(p, { peerId: p, x25519Public, firstSeen: row?.firstSeen ?? 1, lastSeen: 2, displayName: row?.displayName ?? '' });
    },
    db_get_all_known_keys: () => Array.from(knownKeys.values()),
    db_update_known_key_display_name: ({ peerId: p, displayName: name }) => {
      const row = knownKeys.get(p);
      if (row) knownKeys.set(p, { ...row, displayName: name });
    },
    db_get_app_setting: ({ key }) => settings.get(key) ?? null,
    db_set_app_setting: ({ key, value }) => {
      settings.set(key, value);
    },
    db_get_all_messages: () => [],
    db_get_recent_messages: () => [],
    db_get_messages_before: () => [],
    db_get_messages_after: () => [],
    db_get_undelivered_messages: () => [],
    db_search_messages: () => ({ rows: [], next: '' }),
    db_get_deleted_message_ids: () => [],
    db_get_deleted_messages: () => [],
    db_get_all_reactions: () => [],
    db_get_peer_ids_with_messages: () => [],
    db_get_blocked_peers: () => Array.from(blocked.values()),
    db_block_peer: ({ peerId: p, reason }) => {
      blocked.set(p, { peerId: p, blockedAt: Date.now(), reason });
    },
    db_unblock_peer: ({ peerId: p }) => {
      blocked.delete(p);
    },
    db_prune_deleted_ids: () => 0,
    db_delete_messages_for_peer: () => 0,
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|request_permission': () => 'granted',
  };

  async function invoke(name, args = {}) {
    calls.push([name, args]);
    const left = failing.get(name);
    if (left !== undefined) {
      if (left <= 1) failing.delete(name);
      else failing.set(name, left - 1);
      throw `${name} failed: disk I/O error`;
    }
    const answer = answers[name];
    return answer ? answer(args) : null;
  }

  return {
    invoke,
    calls,
    contacts,
    knownKeys,
    blocked,
    callsOf: (name) => calls.filter(([n]) => n === name).map(([, a]) => a),
    fail(name, times = Infinity) {
      failing.set(name, times);
    },
    setIdentity(next) {
      identity = next;
    },
  };
}
