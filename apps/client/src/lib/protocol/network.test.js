// The network core of a session: its start-up, node events, the node
// switch, teardown and the record it publishes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeviceNet, firstNodeUrl, secondNodeUrl } from '../../testing/devices.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { defaultNetwork } from './network-context.js';

// The send side's exports become spies around the real ones.
const { spied } = vi.hoisted(() => ({
  spied: async (load) => {
    const real = await load();
    return Object.fromEntries(Object.entries(real).map(([k, v]) => [k, typeof v === 'function' ? vi.fn(v) : v]));
  },
}));
vi.mock('../messaging/send.js', async (load) => spied(load));
const send = await import('../messaging/send.js');

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);
const row = (id, status = 'accepted', direction = 'outgoing') => ({ peerId: id, displayName: id.slice(0, 4), addedAt: 1, status, direction });

let net;
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(async () => {
  await net?.close();
  net = null;
  vi.useRealTimers();
});

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

function device(name, id, { contacts = [], wrap, nodeUrls } = {}) {
  net ??= createDeviceNet({ nodeUrls });
  const core = createFakeCore({ peerId: id, displayName: name });
  for (const c of contacts) core.contacts.set(c.peerId, c);
  return net.device({ name, core, wrap });
}

describe('start-up', () => {
  it('loads the stores, then reads the identity, its keys and the site id, and only then dials the node', async () => {
    let framesAtSiteId = null;
    const d = device('a', A, {
      wrap: (invoke) => (name, args) => {
        if (name === 'db_get_site_id') framesAtSiteId = net.node.frames.length;
        return invoke(name, args);
      },
    });
    await d.start();
    await tick(10);
    const order = [];
    for (const [name] of d.core.calls) if (!order.includes(name)) order.push(name);
    expect(order).toEqual([
      'plugin:notification|is_permission_granted',
      'db_prune_deleted_ids',
      'db_get_deleted_messages',
      'db_get_recent_messages',
      'db_repair_contacts',
      'db_get_contacts',
      'db_get_blocked_peers',
      'db_get_shares',
      'db_get_share_grants',
      'db_get_app_setting',
      'db_get_all_known_keys',
      'db_get_peer_ids_with_messages',
      'db_set_app_setting',
      'db_get_cr_sync_states',
      'get_identity_info',
      'get_x25519_public_key',
      'db_add_contact',
      'db_get_site_id',
      'sign_key_exchange',
    ]);
    expect(framesAtSiteId).toBe(0);
    expect(net.node.peers()).toEqual([A]);
    // The own identity became a contact, the own key the first in use.
    expect(d.session.contacts.getContact(A)).toMatchObject({ displayName: 'a', status: 'accepted', direction: 'outgoing' });
    expect(d.context().getPeerX25519Key(A)).toBe(A);
    expect(d.context().identity).toEqual({ public_key: A, display_name: 'a' });
  });

  it('goes on to the node when the site id cannot be read', async () => {
    const d = device('a', A);
    d.core.fail('db_get_site_id');
    await d.start();
    await tick(10);
    expect(d.lines(/failed to generate site ID/)).toHaveLength(1);
    expect(d.run().localSiteId).toBeNull();
    expect(d.context().connected).toBe(true);
    expect(net.node.peers()).toEqual([A]);
  });

  it('ends at the identity read when there is no identity: no node, no key', async () => {
    const d = device('a', A);
    d.core.setIdentity(null);
    await d.start();
    await tick(10);
    expect(net.node.frames).toEqual([]);
    expect(d.core.callsOf('get_x25519_public_key')).toEqual([]);
    expect(d.context().identity).toBeNull();
  });

  it('a challenge whose nonce is not hex: "failed to sign challenge:" and no answer', async () => {
    const d = await device('a', A).start();
    await tick(10);
    const answered = () => net.node.received('challenge-response').length;
    expect(answered()).toBe(1);
    net.node.inject(A, { type: 'challenge', nonce: 'not hex' });
    await tick(10);
    expect(d.lines(/\[auth\] failed to sign challenge:/)).toHaveLength(1);
    expect(answered()).toBe(1);
  });
});

describe('node events', () => {
  it('a network map is published and its node URLs become known nodes', async () => {
    const d = await device('a', A).start();
    await tick(10);
    const topology = {
      servers: [{ url: 'wss://far.example', peerCount: 1, geo: null }],
      peers: [{ peerId: A, displayName: 'a', fingerprint: 'f', serverUrl: firstNodeUrl, geo: null }],
    };
    net.node.inject(A, { type: 'network-map', topology });
    await tick(10);
    expect(d.context().topology).toEqual(topology);
    expect(d.session.servers.getKnownServers()).toContain('wss://far.example');
    // The own id listed on the map counts as online.
    expect(d.context().getPeerPresence(A)).toBe('online');
  });

  it('a lost node connection is published, and connectedSince starts again', async () => {
    const d = await device('a', A).start();
    await tick(10);
    const since = d.context().connectedSince;
    expect(typeof since).toBe('number');
    await tick(1000);
    net.node.closePeer(A);
    await tick(0);
    expect(d.context()).toMatchObject({ connected: false, connectedSince: null });
    await tick(3000);
    expect(d.context().connected).toBe(true);
    expect(d.context().connectedSince).toBeGreaterThan(since);
  });
});

describe('switching node', () => {
  it('closes every link without a retry, cleans up after them, keeps connectedSince and pairs again on the new node', async () => {
    const a = await device('a', A, { contacts: [row(B)], nodeUrls: [firstNodeUrl, secondNodeUrl] }).start();
    const b = await device('b', B, { contacts: [row(A)] }).start();
    await tick(3000);
    expect(a.context().connectedPeerIds).toEqual(new Set([B]));
    a.run().typingMgr.handleTyping(B, true);
    const since = a.context().connectedSince;

    a.context().switchNode(secondNodeUrl);
    b.context().switchNode(secondNodeUrl);
    expect(a.context()).toMatchObject({ hopping: true, connected: true, connectedSince: since });
    expect(a.context().connectedPeerIds).toEqual(new Set());
    expect(a.context().typingPeerIds).toEqual(new Set());
    expect(a.context().peerVersions.size).toBe(0);
    await tick(10);
    expect(a.context()).toMatchObject({ hopping: false, connected: true, connectedServerUrl: secondNodeUrl, connectedSince: since });
    expect(a.session.servers.getPreferredServer()).toBe(secondNodeUrl);
    await tick(3000);
    expect(a.context().connectedPeerIds).toEqual(new Set([B]));
    expect(a.lines(/scheduling retry/)).toEqual([]);
    expect(net.nodes[1].peers().sort()).toEqual([A, B]);
  });
});

describe('the published record', () => {
  it('holds every member of the default record, and outside a run its operations do nothing', async () => {
    const d = device('a', A);
    const record = d.context();
    expect(Object.keys(record).sort()).toEqual(Object.keys(defaultNetwork).sort());
    expect(record.getPeerPresence(B)).toBe('offline');
    await expect(record.sendFileOffer(B, {})).resolves.toBeUndefined();
    await expect(record.dismissKeyWarning(B)).resolves.toBeUndefined();
    record.sendContactRequest(B);
    expect(d.session.contacts.getContact(B)).toBeNull();
  });

  it('is the same object until something changes, and an unchanged set of links keeps its identity', async () => {
    const a = await device('a', A, { contacts: [row(B)] }).start();
    await device('b', B, { contacts: [row(A)] }).start();
    await tick(3000);
    const record = a.context();
    expect(a.context()).toBe(record);
    const ids = record.connectedPeerIds;
    a.run().connMgr.notifyConnectionsChanged();
    expect(a.context().connectedPeerIds).toBe(ids);
    a.run().typingMgr.handleTyping(B, true);
    expect(a.context()).not.toBe(record);
    expect(a.context().connectedPeerIds).toBe(ids);
  });

  it('takes peer ids in any case', async () => {
    const a = await device('a', A).start();
    await tick(10);
    a.context().sendContactRequest(B.toUpperCase());
    expect(a.session.contacts.getContactState(B)).toEqual({ status: 'pending', direction: 'outgoing' });
    await tick(10);
    expect(net.node.received('contact-request')[0].message.targetPeerId).toBe(B);
    a.session.presence.markConnecting(B);
    expect(a.context().getPeerPresence(B.toUpperCase())).toBe('connecting');
  });

  it('a contact request that goes again carries the name the user has now', async () => {
    const a = await device('a', A).start();
    await tick(10);
    a.context().sendContactRequest(B);
    await tick(10);
    await a.context().updateDisplayName('Alice Liddell');
    await tick(11000);
    const names = net.node.received('contact-request').map((r) => r.message.displayName);
    expect(names.length).toBeGreaterThan(1);
    expect(names[0]).toBe('a');
    expect(names.at(-1)).toBe('Alice Liddell');
  });
});

describe('presence', () => {
  it('a change of the local status goes to every open link, own devices included', async () => {
    const a = await device('a', A, { contacts: [row(B)] }).start();
    const b = await device('b', B, { contacts: [row(A)] }).start();
    const other = net.device({ name: 'a2', core: createFakeCore({ peerId: A, displayName: 'a' }) });
    await other.start();
    await tick(3000);
    expect(a.context().connectedPeerIds).toEqual(new Set([B, `self:${other.deviceId}`, A]));
    await tick(330000);
    expect(a.session.activity.getLocalStatus()).toBe('away');
    expect(b.context().getPeerPresence(A)).toBe('away');
    // Idle links also carry presence as a sign of life; the status changes once.
    const toOwn = net.hub.linkOf('a', `self:${other.deviceId}`).sent.map((t) => JSON.parse(t)).filter((m) => m.type === 'presence');
    expect(toOwn.map((m) => m.status).filter((s, i, all) => s !== all[i - 1])).toEqual(['online', 'away']);
    expect(toOwn.length).toBeLessThan(100);
  });
});

describe('a key warning dismissed', () => {
  it('pins the new key and sends what waited for it on the open link', async () => {
    const a = await device('a', A, { contacts: [row(B)] });
    // A pinned another key for B earlier.
    a.core.knownKeys.set(B, { peerId: B, x25519Public: 'e'.repeat(64), firstSeen: 1, lastSeen: 1, displayName: '' });
    await a.start();
    await device('b', B, { contacts: [row(A)] }).start();
    await tick(3000);
    expect(a.context().keyWarnings.get(B)).toEqual({ oldKey: 'e'.repeat(64), newKey: B.split('').reverse().join('') });
    expect(a.session.keys.isKeyHeld(B)).toBe(true);
    send.flushUndeliveredMessages.mockClear();

    await a.context().dismissKeyWarning(B.toUpperCase());
    expect(a.session.keys.isKeyHeld(B)).toBe(false);
    expect(a.core.knownKeys.get(B).x25519Public).toBe(B);
    expect(send.flushUndeliveredMessages).toHaveBeenCalledTimes(1);
    expect(send.flushUndeliveredMessages.mock.calls[0][1]).toBe(B);
    expect(send.flushUndeliveredMessages.mock.calls[0][0].isKeyHeld(B)).toBe(false);
  });

  it('lets out what a proven link lets out: a folder ask left unanswered is asked again', async () => {
    const a = await device('a', A, { contacts: [row(B)] });
    a.core.knownKeys.set(B, { peerId: B, x25519Public: 'e'.repeat(64), firstSeen: 1, lastSeen: 1, displayName: '' });
    await a.start();
    await device('b', B, { contacts: [row(A)] }).start();
    await tick(3000);
    expect(a.session.keys.isKeyHeld(B)).toBe(true);
    // B listed a folder, and A's browse of it had no answer.
    a.session.peerShares.setPeerShares(B, [{ id: 'docs', label: 'docs' }]);
    a.session.peerShares.requestBrowse(B, 'docs', 'sub');
    const asks = () => net.hub.linkOf('a', B).sent.map((t) => JSON.parse(t)).filter((m) => m.type === 'share-browse-req');
    expect(asks()).toEqual([]);

    await a.context().dismissKeyWarning(B);
    expect(asks()).toEqual([{ type: 'share-browse-req', shareId: 'docs', relPath: 'sub', v: 3 }]);
  });
});

describe('teardown', () => {
  it('closes the node socket and every link; no timer is left', async () => {
    const a = await device('a', A, { contacts: [row(B)] }).start();
    const b = await device('b', B, { contacts: [row(A)] }).start();
    a.context().sendContactRequest('c'.repeat(64));
    await tick(3000);
    expect(a.context().connectedPeerIds).toEqual(new Set([B]));
    a.close();
    b.close();
    net.node.stop();
    expect(vi.getTimerCount()).toBe(0);
    expect(net.hub.connections().every((c) => !c.isAlive)).toBe(true);
    expect(a.context()).toMatchObject({ connected: false, identity: null });
    await tick(120000);
    expect(net.node.frames.filter((f) => f.at > Date.now() - 119000)).toEqual([]);
  });

  it.each([
    ['the messages load', 'db_get_recent_messages', 'db_repair_contacts'],
    ['the identity read', 'get_identity_info', 'get_x25519_public_key'],
    ['the site id read', 'db_get_site_id', 'sign_key_exchange'],
  ])('a run stopped during %s goes no further once that step ends', async (_name, held, next) => {
    let release;
    let reached = false;
    const gate = new Promise((resolve) => { release = resolve; });
    const d = device('a', A, {
      wrap: (invoke) => async (name, args) => {
        if (name === held) {
          reached = true;
          await gate;
        }
        return invoke(name, args);
      },
    });
    d.network.start();
    await tick(10);
    expect(reached).toBe(true);
    d.stop();
    release();
    await tick(3000);
    expect(d.core.callsOf(next)).toEqual([]);
    expect(net.node.frames).toEqual([]);
    expect(d.context().identity).toBeNull();
  });

  it('a network stopped and started again runs one start-up more, on a fresh node connection', async () => {
    const a = await device('a', A).start();
    await tick(10);
    a.stop();
    expect(a.network.isRunning()).toBe(false);
    await a.start();
    await tick(10);
    expect(a.core.callsOf('get_identity_info')).toHaveLength(2);
    expect(net.node.received('register')).toHaveLength(2);
    expect(net.node.peers()).toEqual([A]);
  });
});
