// Folder sharing between an owner and a browsing contact: the owner's share
// store over scripted native share commands, the browser's caches, and the
// nine messages carried between them by a fake link of a settable size.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createClock } from '../platform/clock.js';
import { createMemoryStorage } from '../platform/storage.js';
import { createPeerLimits, utf8ByteLength } from '../net/limits.js';
import { fakeCommands, fakeMetrics, recordingLog } from '../../testing/fakes.js';
import * as operations from './folder-sharing.js';
import * as messages from './share-messages.js';
import * as kinds from './share-kinds.js';
import * as seen from './seen-shares.js';
import { createShareStore } from './share-store.js';
import { createPeerShares } from './peer-shares.js';
import { handlePeerMessage } from '../protocol/peer-protocol.js';

const sharing = { ...operations, ...messages, ...kinds, ...seen, createShareStore, createPeerShares };

const OWNER = 'a'.repeat(64);
const FRIEND = 'b'.repeat(64);
const handlers = {
  'share-list': sharing.handleShareListMessage,
  'share-revoke': sharing.handleShareRevokeMessage,
  'share-browse-req': sharing.handleShareBrowseReqMessage,
  'share-browse-resp': sharing.handleShareBrowseRespMessage,
  'share-pull-req': sharing.handleSharePullReqMessage,
  'share-view-req': sharing.handleShareViewReqMessage,
  'share-view-resp': sharing.handleShareViewRespMessage,
  'share-view-bin-req': sharing.handleShareViewBinReqMessage,
  'share-view-bin-resp': sharing.handleShareViewBinRespMessage,
};

function makeSide(net, name, peerId, answers = {}) {
  const native = fakeCommands(answers);
  const log = recordingLog();
  const storage = createMemoryStorage();
  const clock = createClock();
  const metrics = fakeMetrics();
  const records = [];
  let n = 0;
  const side = { name, peerId, native, log, storage, records, sent: [], contacts: new Map(), offers: [] };
  const urls = { made: [], revoked: [] };
  side.urls = urls;
  side.session = {
    commands: native.commands,
    log,
    clock,
    metrics,
    limits: createPeerLimits({ clock, metrics }),
    blocklist: { isBlocked: () => false },
    storage,
    shares: sharing.createShareStore({ commands: native.commands, log, clock, newShareId: () => `share-${(n += 1)}` }),
    peerShares: sharing.createPeerShares({
      objectUrls: {
        createObjectURL: (blob) => {
          const url = `blob:${urls.made.length}`;
          urls.made.push({ url, blob });
          return url;
        },
        revokeObjectURL: (url) => urls.revoked.push(url),
      },
    }),
    seenShares: sharing.createSeenShares(storage),
    contacts: { getContact: (p) => side.contacts.get(p) ?? null },
    peerNames: { lookupPeerName: () => null, displayNameOf: (p) => `Unknown (${p.slice(-6)})` },
    createShareEventMessage: (sender, senderName, recipient, event, direction, label, extra = {}) => ({
      senderPeerId: sender,
      senderName,
      recipientPeerId: recipient,
      messageType: 'share-event',
      body: JSON.stringify({ event, direction, label, ...extra }),
      senderDeviceId: 'dev',
    }),
    messageStore: { addMessage: (r) => records.push(r) },
  };
  side.link = { maxMessageSize: 262144, bufferedAmount: 0, isOpen: true, waiters: [] };
  side.link.waitForBuffered = () => new Promise((resolve) => side.link.waiters.push(resolve));
  side.connMgr = {
    get: (key) => (net.peerOf(side, key) ? side.link : undefined),
    sendTo(key, text) {
      const to = net.peerOf(side, key);
      if (!to || !side.link.isOpen) return false;
      side.sent.push(JSON.parse(text));
      side.sentBytes = (side.sentBytes ?? 0) + 0;
      side.lastText = text;
      // A deaf side takes nothing in: the peer that stays silent.
      if (!to.deaf) Promise.resolve().then(() => handlers[JSON.parse(text).type](to.context, side.peerId, JSON.parse(text)));
      return true;
    },
  };
  side.context = {
    connMgr: side.connMgr,
    localPeerId: peerId,
    identityRef: { current: { public_key: peerId, display_name: name } },
    fileMgr: { sendOffer: async (...args) => side.offers.push(args) },
    linkVerification: () => true,
    isLinkProven: () => true,
    session: side.session,
  };
  side.send = side.context; // a SendContext has the same members
  return side;
}

function pair(ownerAnswers = {}) {
  const sides = [];
  const net = { peerOf: (side, key) => sides.find((s) => s !== side && s.peerId === key) };
  const owner = makeSide(net, 'owner', OWNER, ownerAnswers);
  const friend = makeSide(net, 'friend', FRIEND);
  sides.push(owner, friend);
  owner.contacts.set(FRIEND, { status: 'accepted', displayName: 'friend' });
  friend.contacts.set(OWNER, { status: 'accepted', displayName: 'owner' });
  return { owner, friend };
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const events = (side) => side.records.map((r) => JSON.parse(r.body));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('file kinds', () => {
  it.each([
    ['README.md', 'markdown'],
    ['notes.MDX', 'markdown'],
    ['photo.JPEG', 'image'],
    ['song.opus', 'audio'],
    ['Makefile', 'text'],
    ['.env', 'text'],
    ['.md', 'other'],
    ['data.json', 'text'],
    ['archive.zip', 'other'],
    ['noext', 'other'],
  ])('%s is %s', (name, kind) => expect(sharing.fileKind(name)).toBe(kind));

  it('maps only the listed image and audio extensions to a type', () => {
    expect(sharing.mimeTypeForPath('a/b/pic.jfif')).toBe('image/jpeg');
    expect(sharing.mimeTypeForPath('voice.weba')).toBe('audio/webm');
    expect(sharing.mimeTypeForPath('doc.txt')).toBeNull();
    expect(sharing.mimeTypeForPath('dir.png/file')).toBeNull();
  });
});

describe('announcements', () => {
  it('a list of 150 keeps the first 100 valid entries and announces each kept one once', async () => {
    const { friend } = pair();
    const shares = [{ id: '', label: 'no id' }, 'not an object', ...Array.from({ length: 150 }, (_, i) => ({ id: `s${i}`, label: i === 0 ? 'x'.repeat(300) : i === 1 ? '' : `L${i}` }))];
    await sharing.handleShareListMessage(friend.context, OWNER, { type: 'share-list', shares });
    const kept = friend.session.peerShares.getPeerShares(OWNER);
    expect(kept).toHaveLength(100);
    expect(kept[0]).toEqual({ id: 's0', label: 'x'.repeat(100) });
    expect(kept.at(-1).id).toBe('s99');
    expect(events(friend)).toHaveLength(100);
    expect(events(friend).slice(0, 2)).toEqual([
      { event: 'shared', direction: 'incoming', label: 'x'.repeat(100) },
      { event: 'shared', direction: 'incoming', label: 'a folder' },
    ]);
    expect(friend.records[0]).toMatchObject({ senderPeerId: OWNER, senderName: 'owner', recipientPeerId: FRIEND, senderDeviceId: '' });
    // The same list again announces nothing; after a revoke the one revoked is announced again.
    await sharing.handleShareListMessage(friend.context, OWNER, { type: 'share-list', shares });
    expect(events(friend)).toHaveLength(100);
    await sharing.handleShareRevokeMessage(friend.context, OWNER, { type: 'share-revoke', shareId: 's5' });
    expect(events(friend).at(-1)).toEqual({ event: 'revoked', direction: 'incoming', label: 'L5' });
    expect(friend.session.peerShares.getPeerShares(OWNER)).toHaveLength(99);
    await sharing.handleShareListMessage(friend.context, OWNER, { type: 'share-list', shares });
    expect(events(friend).slice(-1)).toEqual([{ event: 'shared', direction: 'incoming', label: 'L5' }]);
    expect(events(friend)).toHaveLength(102);
  });

  it('announcements survive a restart, and the seen list keeps the most recently seen', () => {
    const storage = createMemoryStorage();
    const seen = sharing.createSeenShares(storage);
    expect(seen.markSharesSeen('p', ['a', 'b', 'a'])).toEqual(['a', 'b', 'a']);
    expect(sharing.createSeenShares(storage).markSharesSeen('p', ['a', 'c'])).toEqual(['c']);
    const many = sharing.createSeenShares(storage);
    many.markSharesSeen('p', Array.from({ length: sharing.maxSeenShares }, (_, i) => `x${i}`));
    // "c" was seen longest ago and goes; "a" is seen again and stays.
    many.markSharesSeen('p', ['a']);
    const after = sharing.createSeenShares(storage);
    expect(after.hasSeen('p', 'c')).toBe(false);
    expect(after.hasSeen('p', 'a')).toBe(true);
    expect(JSON.parse(storage.read(sharing.seenSharesKey))).toHaveLength(sharing.maxSeenShares);
    storage.write(sharing.seenSharesKey, '{broken');
    expect(sharing.createSeenShares(storage).markSharesSeen('p', ['a'])).toEqual(['a']);
  });

  it('lists and revokes come only from accepted contacts and own devices; a revoke of what was never announced records nothing', async () => {
    const { friend } = pair();
    const stranger = 'c'.repeat(64);
    await sharing.handleShareListMessage(friend.context, stranger, { type: 'share-list', shares: [{ id: 's', label: 'x' }] });
    await sharing.handleShareRevokeMessage(friend.context, stranger, { type: 'share-revoke', shareId: 's' });
    await sharing.handleShareListMessage(friend.context, OWNER, { type: 'share-list', shares: 'nope' });
    expect(friend.session.metrics.get('webrtc.rejected')).toBe(3);
    expect(friend.session.peerShares.peerHasShares(stranger)).toBe(false);
    await sharing.handleShareRevokeMessage(friend.context, OWNER, { type: 'share-revoke', shareId: 'never' });
    await sharing.handleShareRevokeMessage(friend.context, OWNER, { type: 'share-revoke', shareId: 5 });
    expect(friend.records).toEqual([]);
    await sharing.handleShareListMessage(friend.context, 'self:other-device', { type: 'share-list', shares: [{ id: 's', label: 'mine' }] });
    expect(friend.session.peerShares.getPeerShares(FRIEND)).toEqual([{ id: 's', label: 'mine' }]);
  });
});

describe('grants and requests', () => {
  function owned(answers) {
    const p = pair(answers);
    const share = p.owner.session.shares.addShare('/home/o/docs', 'docs');
    return { ...p, share };
  }

  it('granting sends the list and records "shared"; revoking and removing send "share-revoke" and record "revoked"', async () => {
    const { owner, friend, share } = owned();
    await sharing.grantShare(owner.send, share.id, FRIEND);
    await flush();
    expect(friend.session.peerShares.getPeerShares(OWNER)).toEqual([{ id: share.id, label: 'docs' }]);
    expect(events(owner)).toEqual([{ event: 'shared', direction: 'outgoing', label: 'docs' }]);
    expect(events(friend)).toEqual([{ event: 'shared', direction: 'incoming', label: 'docs' }]);
    // Granted again: the list goes again, another event; the grant is kept once.
    await sharing.grantShare(owner.send, share.id, FRIEND);
    expect(owner.session.shares.grantsOfShare(share.id)).toHaveLength(1);
    expect(events(owner)).toHaveLength(2);
    await sharing.revokeShare(owner.send, share.id, FRIEND);
    await flush();
    expect(friend.session.peerShares.peerHasShares(OWNER)).toBe(false);
    expect(events(friend).at(-1)).toEqual({ event: 'revoked', direction: 'incoming', label: 'docs' });
    await sharing.grantShare(owner.send, share.id, FRIEND);
    await sharing.removeShareDir(owner.send, share.id);
    await flush();
    expect(owner.sent.at(-1)).toEqual({ type: 'share-revoke', shareId: share.id, v: 3 });
    expect(owner.session.shares.listShares()).toEqual([]);
    expect(owner.native.callsOf('dbRemoveShare')).toEqual([{ id: share.id }]);
    expect(owner.native.callsOf('dbGrantShareAccess')[0]).toEqual({ shareId: share.id, peerId: FRIEND });
  });

  it('a grant while the contact is linked to another own device records that it waits', async () => {
    const { owner, share } = owned();
    owner.session.ownLinks = { linkedElsewhere: () => new Set([FRIEND]) };
    await sharing.grantShare(owner.send, share.id, FRIEND);
    owner.session.ownLinks = { linkedElsewhere: () => new Set() };
    await sharing.grantShare(owner.send, share.id, FRIEND);
    expect(events(owner)).toEqual([
      { event: 'shared', direction: 'outgoing', label: 'docs', waits: true },
      { event: 'shared', direction: 'outgoing', label: 'docs' },
    ]);
  });

  it('a request without a grant is answered that it is not granted; with one, the native answer comes back', async () => {
    const { owner, friend, share } = owned({
      shareListDir: ({ relPath }) =>
        relPath === 'gone' ? Promise.reject('not a directory') : { entries: [{ name: 'a.txt', isDir: false, size: 3, mtime: 1 }], omitted: 0 },
    });
    // The friend still lists it, from before a revoke it missed.
    friend.session.peerShares.setPeerShares(OWNER, [{ id: share.id, label: 'docs' }]);
    friend.session.seenShares.markSharesSeen(OWNER, [share.id]);
    sharing.browseShare(friend.send, OWNER, share.id, '');
    sharing.pullShareFile(friend.send, OWNER, share.id, 'a.txt', 'a.txt');
    await flush();
    expect(owner.sent).toEqual([
      { type: 'share-revoke', shareId: share.id, v: 3 },
      { type: 'share-revoke', shareId: share.id, v: 3 },
    ]);
    expect(owner.native.callsOf('shareListDir')).toEqual([]);
    expect(owner.log.texts('warn')).toContain(`refused share-browse from ${FRIEND.slice(0, 8)}... — not granted`);
    const why = 'not granted: owner does not share this folder with you now';
    expect(friend.session.peerShares.getPeerShares(OWNER)).toEqual([]);
    expect(friend.session.peerShares.getWithdrawnShares(OWNER)).toEqual([{ id: share.id, label: 'docs', why }]);
    expect(friend.session.peerShares.getPull(OWNER, share.id, 'a.txt')).toEqual({ error: why });
    expect(events(friend)).toEqual([{ event: 'revoked', direction: 'incoming', label: 'docs' }]);
    // Nothing says later that the owner did not answer.
    await vi.advanceTimersByTimeAsync(15000);
    expect(friend.session.peerShares.getPull(OWNER, share.id, 'a.txt')).toEqual({ error: why });
    expect(friend.session.peerShares.getBrowseResult(OWNER, share.id, '')).toBeUndefined();
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    friend.session.peerShares.setPeerShares(OWNER, [{ id: share.id, label: 'docs' }]);
    expect(friend.session.peerShares.getWithdrawnShares(OWNER)).toEqual([]);
    sharing.browseShare(friend.send, OWNER, share.id, '');
    sharing.browseShare(friend.send, OWNER, share.id, 'gone');
    await flush();
    expect(owner.native.callsOf('shareListDir')).toEqual([
      { shareId: share.id, peerId: FRIEND, relPath: '' },
      { shareId: share.id, peerId: FRIEND, relPath: 'gone' },
    ]);
    expect(friend.session.peerShares.getBrowseResult(OWNER, share.id, '')).toEqual({ entries: [{ name: 'a.txt', isDir: false, size: 3, mtime: 1 }] });
    expect(friend.session.peerShares.getBrowseResult(OWNER, share.id, 'gone')).toEqual({ error: 'not a directory' });
  });

  it('an own device\'s request for a share this device does not grant is left to the device that does', async () => {
    const { owner, share } = owned({ shareListDir: () => [] });
    await sharing.handleShareBrowseReqMessage(owner.context, 'self:dev-2', { type: 'share-browse-req', shareId: share.id, relPath: '' });
    expect(owner.sent).toEqual([]);
    expect(owner.log.texts('warn')).toEqual([`ignoring share-browse from ${OWNER.slice(0, 8)}... — not granted`]);
  });

  it('a list without a share it held ends what was asked of that share, and a contact removed is forgotten', async () => {
    const { friend } = pair();
    const { peerShares } = friend.session;
    await sharing.handleShareListMessage(friend.context, OWNER, { type: 'share-list', shares: [{ id: 's', label: 'one' }, { id: 't', label: 'two' }] });
    sharing.pullShareFile(friend.send, OWNER, 's', 'a.txt', 'a.txt');
    await sharing.handleShareBrowseRespMessage(friend.context, OWNER, { type: 'share-browse-resp', shareId: 's', relPath: '', entries: [] });
    await sharing.handleShareListMessage(friend.context, OWNER, { type: 'share-list', shares: [{ id: 't', label: 'two' }] });
    expect(peerShares.getPull(OWNER, 's', 'a.txt')).toEqual({ error: 'not granted: owner does not share this folder with you now' });
    expect(peerShares.getBrowseResult(OWNER, 's', '')).toBeUndefined();
    peerShares.forgetPeer(OWNER);
    friend.session.seenShares.forgetPeer(OWNER);
    expect(peerShares.getPeerShares(OWNER)).toEqual([]);
    expect(peerShares.getPull(OWNER, 's', 'a.txt')).toBeUndefined();
    // Listed again, it is announced again.
    await sharing.handleShareListMessage(friend.context, OWNER, { type: 'share-list', shares: [{ id: 't', label: 'two' }] });
    expect(events(friend).filter((e) => e.label === 'two')).toHaveLength(2);
  });

  it('a contact taken in after its link opened is sent what it is granted then, once, an empty list too', () => {
    const { owner } = owned();
    const sent = [];
    const link = { isOpen: true };
    const own = { isOpen: true };
    const connMgr = {
      getConnectedPeerIds: () => new Set([FRIEND, 'self:dev-2']),
      get: (key) => (key === FRIEND ? link : own),
      sendTo: (key, text) => sent.push([key, JSON.parse(text)]),
    };
    const listed = new WeakMap([[link, false], [own, false]]);
    owner.contacts.set(FRIEND, { status: 'pending', direction: 'incoming' });
    sharing.listSharesToNewContacts({ session: owner.session, connMgr }, listed);
    expect(sent).toEqual([]);
    owner.contacts.set(FRIEND, { status: 'accepted', direction: 'incoming' });
    sharing.listSharesToNewContacts({ session: owner.session, connMgr }, listed);
    sharing.listSharesToNewContacts({ session: owner.session, connMgr }, listed);
    expect(sent).toEqual([[FRIEND, { type: 'share-list', shares: [], v: 3 }]]);
  });

  it('a request is answered only for an accepted contact or an own device, whatever grant is left behind', async () => {
    const { owner, share } = owned({ shareListDir: () => ({ entries: [], omitted: 0 }) });
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    owner.session.shares.grantShareAccess(share.id, OWNER);
    const browse = (key) => sharing.handleShareBrowseReqMessage(owner.context, key, { type: 'share-browse-req', shareId: share.id, relPath: '' });
    owner.contacts.set(FRIEND, { status: 'pending', direction: 'incoming' });
    await browse(FRIEND);
    owner.contacts.delete(FRIEND);
    await browse(FRIEND);
    expect(owner.native.callsOf('shareListDir')).toEqual([]);
    expect(owner.log.texts('warn')).toEqual([
      `ignoring share-browse from ${FRIEND.slice(0, 8)}... — not a contact`,
      `ignoring share-browse from ${FRIEND.slice(0, 8)}... — not a contact`,
    ]);
    await browse('self:dev-2');
    owner.contacts.set(FRIEND, { status: 'accepted' });
    await browse(FRIEND);
    expect(owner.native.callsOf('shareListDir').map((c) => c.peerId)).toEqual([OWNER, FRIEND]);
  });

  it('takes 10 share requests a second from one link, the four kinds together', async () => {
    const { owner, share } = owned({
      shareListDir: () => ({ entries: [], omitted: 0 }),
      shareReadText: () => ({ content: '', truncated: false }),
      shareResolveFile: () => ({ path: '/home/o/docs/a', size: 0 }),
    });
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    // Through the dispatcher, which holds each kind's rate.
    const kinds = ['share-browse-req', 'share-view-req', 'share-view-bin-req', 'share-pull-req'];
    const ask = (i) => handlePeerMessage(owner.context, FRIEND, JSON.stringify({ type: kinds[i % 4], shareId: share.id, relPath: 'a' }));
    const served = () => ['shareListDir', 'shareReadText', 'shareResolveFile'].reduce((n, name) => n + owner.native.callsOf(name).length, 0);
    for (let i = 0; i < 12; i += 1) await ask(i);
    expect(served()).toBe(10);
    expect(owner.session.metrics.get('webrtc.rate_limited')).toBe(2);
    // Another link has its own window; this one opens again a second later.
    await handlePeerMessage(owner.context, 'self:dev-2', JSON.stringify({ type: 'share-browse-req', shareId: share.id, relPath: '' }));
    expect(served()).toBe(10);
    await vi.advanceTimersByTimeAsync(1000);
    await ask(0);
    expect(served()).toBe(11);
  });

  it('a peer\'s grants end all together in memory (the native removal deletes the rows), natively too for a removal by sync; other peers keep theirs', async () => {
    const { owner, share } = owned();
    const other = owner.session.shares.addShare('/home/o/music', 'music');
    const CAROL = 'c'.repeat(64);
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    owner.session.shares.grantShareAccess(other.id, FRIEND);
    owner.session.shares.grantShareAccess(share.id, CAROL);
    owner.session.shares.dropPeerGrants(FRIEND);
    expect(owner.session.shares.grantsOfShare(share.id).map((g) => g.peerId)).toEqual([CAROL]);
    expect(owner.session.shares.sharesGrantedTo(FRIEND)).toEqual([]);
    expect(owner.native.callsOf('dbRevokeShareAccess')).toEqual([]);
    // A removal that came by sync from another own device ran no native
    // removal here: each of the peer's grants is revoked natively.
    await owner.session.shares.dropPeerGrants(CAROL, { revokeNatively: true });
    expect(owner.session.shares.grantsOfShare(share.id)).toEqual([]);
    expect(owner.native.callsOf('dbRevokeShareAccess')).toEqual([{ shareId: share.id, peerId: CAROL }]);
  });

  it('answers nobody asked for are dropped; asked-for ones are kept, at most 256 of each kind', async () => {
    const { friend } = pair();
    const browseResp = (relPath) =>
      sharing.handleShareBrowseRespMessage(friend.context, OWNER, { type: 'share-browse-resp', shareId: 's', relPath, entries: [] });
    await browseResp('x');
    await sharing.handleShareViewRespMessage(friend.context, OWNER, { type: 'share-view-resp', shareId: 's', relPath: 'y', content: 'hi', truncated: false });
    expect(friend.session.peerShares.getBrowseResult(OWNER, 's', 'x')).toBeUndefined();
    expect(friend.session.peerShares.getTextPreview(OWNER, 's', 'y')).toBeUndefined();
    for (let i = 0; i < 300; i += 1) {
      friend.session.peerShares.requestBrowse(OWNER, 's', `d${i}`);
      await browseResp(`d${i}`);
    }
    expect(friend.session.peerShares.getBrowseResult(OWNER, 's', 'd0')).toBeUndefined();
    expect(friend.session.peerShares.getBrowseResult(OWNER, 's', 'd299')).toEqual({ entries: [] });
    // A second answer to one request is not taken.
    friend.session.peerShares.requestBrowse(OWNER, 's', 'z');
    await sharing.handleShareBrowseRespMessage(friend.context, OWNER, { type: 'share-browse-resp', shareId: 's', relPath: 'z', entries: [{ name: 'one', isDir: true, size: 0, mtime: 0 }, { bad: 1 }] });
    await sharing.handleShareBrowseRespMessage(friend.context, OWNER, { type: 'share-browse-resp', shareId: 's', relPath: 'z', entries: [] });
    expect(friend.session.peerShares.getBrowseResult(OWNER, 's', 'z')).toEqual({ entries: [{ name: 'one', isDir: true, size: 0, mtime: 0 }] });
  });

  it('a 262144-byte text of quotes and backslashes is cut to fit the link, at a character', async () => {
    const content = '"\\'.repeat(65536) + 'é'.repeat(65536);
    const { owner, friend, share } = owned({ shareReadText: () => ({ content, truncated: false }) });
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    sharing.viewShareFile(friend.send, OWNER, share.id, 'q.txt');
    expect(friend.session.peerShares.getTextPreview(OWNER, share.id, 'q.txt')).toEqual({ loading: true });
    await flush();
    expect(utf8ByteLength(owner.lastText)).toBeLessThanOrEqual(262144);
    expect(utf8ByteLength(owner.lastText)).toBeGreaterThan(262144 - 8);
    const got = friend.session.peerShares.getTextPreview(OWNER, share.id, 'q.txt');
    expect(got.truncated).toBe(true);
    expect(content.startsWith(got.content)).toBe(true);
    // A pair of UTF-16 units is never split ("false" is one byte longer than "true").
    const small = owned({ shareReadText: () => ({ content: 'a😀b', truncated: false }) });
    small.owner.session.shares.grantShareAccess(small.share.id, FRIEND);
    const empty = `{"type":"share-view-resp","shareId":"${small.share.id}","relPath":"e.txt","content":"","truncated":true,"v":3}`;
    for (const [room, content] of [[4, 'a'], [6, 'a😀'], [7, 'a😀b']]) {
      small.owner.link.maxMessageSize = empty.length + room;
      sharing.viewShareFile(small.friend.send, OWNER, small.share.id, 'e.txt');
      await flush();
      expect(small.friend.session.peerShares.getTextPreview(OWNER, small.share.id, 'e.txt')).toEqual({ content, truncated: content !== 'a😀b' });
    }
  });

  it('a folder of 5000 entries is answered with as many as fit, and how many more there are', async () => {
    // The native listing kept 5000 of 5300; the link carries fewer still.
    const entries = Array.from({ length: 5000 }, (_, i) => ({ name: `file-with-a-long-name-${i}.txt`, isDir: false, size: i, mtime: 1700000000000 + i }));
    const { owner, friend, share } = owned({ shareListDir: () => ({ entries, omitted: 300 }) });
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    sharing.browseShare(friend.send, OWNER, share.id, 'big');
    await flush();
    expect(utf8ByteLength(owner.lastText)).toBeLessThanOrEqual(262144);
    const result = friend.session.peerShares.getBrowseResult(OWNER, share.id, 'big');
    const got = result.entries;
    expect(got.length).toBeGreaterThan(2000);
    expect(got.length).toBeLessThan(5000);
    expect(got).toEqual(entries.slice(0, got.length));
    expect(result.omitted).toBe(5300 - got.length);
    // On the wire: the fields as ever, "omitted" added after them.
    const sent = JSON.parse(owner.lastText);
    expect(Object.keys(sent)).toEqual(['type', 'shareId', 'relPath', 'entries', 'omitted', 'v']);
    // The longest answer that fits: one entry more would not.
    const more = JSON.stringify({ ...sent, entries: entries.slice(0, got.length + 1), omitted: sent.omitted - 1 });
    expect(utf8ByteLength(more)).toBeGreaterThan(owner.link.maxMessageSize ?? 262144);

    // A listing with nothing left out says nothing of it; an "omitted" of any
    // other kind is not taken.
    const whole = owned({ shareListDir: () => ({ entries: entries.slice(0, 3), omitted: 0 }) });
    whole.owner.session.shares.grantShareAccess(whole.share.id, FRIEND);
    sharing.browseShare(whole.friend.send, OWNER, whole.share.id, '');
    await flush();
    expect(Object.keys(JSON.parse(whole.owner.lastText))).toEqual(['type', 'shareId', 'relPath', 'entries', 'v']);
    for (const omitted of [-1, 1.5, '7', null]) {
      friend.session.peerShares.requestBrowse(OWNER, share.id, 'odd');
      sharing.handleShareBrowseRespMessage(friend.context, OWNER, { type: 'share-browse-resp', shareId: share.id, relPath: 'odd', entries: [], omitted });
      expect(friend.session.peerShares.getBrowseResult(OWNER, share.id, 'odd')).toEqual({ entries: [] });
    }
  });

  it('a pull resolves the file natively and offers it to the requester', async () => {
    const { owner, friend, share } = owned({ shareResolveFile: () => ({ path: '/home/o/docs/a.pdf', size: 12 }) });
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    sharing.pullShareFile(friend.send, OWNER, share.id, 'a.pdf', 'a.pdf');
    await flush();
    expect(owner.offers).toEqual([[FRIEND, '/home/o/docs/a.pdf', { public_key: OWNER, display_name: 'owner' }, { shareId: share.id, relPath: 'a.pdf' }]]);
    expect(owner.log.texts('info')).toContain(`serving pull "a.pdf" to ${FRIEND.slice(0, 8)}... (12B)`);
    expect(friend.session.peerShares.consumeExpectedPull(OWNER, 'a.pdf')).toBe(true);
    expect(friend.session.peerShares.consumeExpectedPull(OWNER, 'a.pdf')).toBe(false);
  });
});

describe('media previews', () => {
  function streaming(size, read = ({ offset, length }) => Buffer.alloc(Math.min(length, size - offset), offset / 65536).toString('base64')) {
    const p = pair({ shareResolveFile: () => ({ path: '/o/x.png', size }), readFileChunk: read });
    const share = p.owner.session.shares.addShare('/o', 'o');
    p.owner.session.shares.grantShareAccess(share.id, FRIEND);
    return { ...p, share };
  }
  const frames = (side) => side.sent.filter((m) => m.type === 'share-view-bin-resp');
  // Runs the stream's pauses until `count` frames went out (or it stops).
  const run = async (side, count) => {
    for (let i = 0; i < 4000 && frames(side).length < count; i += 1) await vi.advanceTimersByTimeAsync(1);
    await flush();
  };

  it.each([
    [32 * 1048576, 512],
    [1, 1],
    [0, 1],
  ])('a file of %i bytes streams in %i frame(s) into one blob of its type', async (size, count) => {
    const { owner, friend, share } = streaming(size);
    sharing.viewShareFileBinary(friend.send, OWNER, share.id, 'x.png');
    await run(owner, count);
    const sent = frames(owner);
    expect(sent).toHaveLength(count);
    expect(sent.map((f) => f.seq)).toEqual(Array.from({ length: count }, (_, i) => i));
    expect(sent[0].size).toBe(size);
    expect(sent.at(-1).eof).toBe(true);
    expect(friend.session.peerShares.getMediaPreview(OWNER, share.id, 'x.png')).toEqual({ blobUrl: 'blob:0', mime: 'image/png' });
    expect(friend.urls.made[0].blob.size).toBe(size);
  });

  it('a read that fails mid-stream ends it with an error frame that names neither the file nor the system', async () => {
    const { owner, friend, share } = streaming(3 * 65536, ({ offset }) => {
      if (offset > 0) throw 'failed to read: Input/output error (os error 5)';
      return Buffer.alloc(65536).toString('base64');
    });
    sharing.viewShareFileBinary(friend.send, OWNER, share.id, 'x.png');
    await run(owner, 2);
    expect(frames(owner).map((f) => [f.seq, f.error ?? null])).toEqual([[0, null], [0, 'read failed']]);
    expect(friend.session.peerShares.getMediaPreview(OWNER, share.id, 'x.png')).toEqual({ error: 'read failed' });
    expect(owner.log.lines.filter((l) => l[0] === 'warn').flat().join(' ')).toContain('os error 5');
  });

  it('one byte over 32 MiB gets the error frame; nothing arriving in 15 s fails the preview', async () => {
    const { friend, share } = streaming(32 * 1048576 + 1);
    sharing.viewShareFileBinary(friend.send, OWNER, share.id, 'x.png');
    await flush();
    expect(friend.session.peerShares.getMediaPreview(OWNER, share.id, 'x.png')).toEqual({ error: 'file too large to preview — download it instead' });
    const silent = pair();
    silent.owner.deaf = true;
    sharing.viewShareFileBinary(silent.friend.send, OWNER, 's', 'y.wav');
    await vi.advanceTimersByTimeAsync(15000);
    expect(silent.friend.session.peerShares.getMediaPreview(OWNER, 's', 'y.wav')).toEqual({
      error: 'preview unavailable from this peer — download it instead',
    });
  });

  it('a frame out of order is dropped and so is every later one; a new request starts again and releases the old blob', async () => {
    const { owner, friend } = pair();
    owner.deaf = true;
    const peerShares = friend.session.peerShares;
    const frame = (seq, data, eof = false) =>
      sharing.handleShareViewBinRespMessage(friend.context, OWNER, { type: 'share-view-bin-resp', shareId: 's', relPath: 'a.wav', seq, data, eof, size: 9 });
    await frame(0, 'AAA=');
    sharing.viewShareFileBinary(friend.send, OWNER, 's', 'a.wav'); // not open: nothing goes, the state starts
    await frame(0, 'AAA=');
    await frame(2, 'AAA=');
    await frame(3, 'AAA=', true);
    expect(peerShares.getMediaPreview(OWNER, 's', 'a.wav')).toEqual({ loading: true, received: 2, total: 9 });
    sharing.viewShareFileBinary(friend.send, OWNER, 's', 'a.wav');
    await frame(0, 'AAA=', true);
    expect(peerShares.getMediaPreview(OWNER, 's', 'a.wav')).toEqual({ blobUrl: 'blob:0', mime: 'audio/wav' });
    peerShares.releaseMediaPreview(OWNER, 's', 'a.wav');
    expect(friend.urls.revoked).toEqual(['blob:0']);
    expect(peerShares.getMediaPreview(OWNER, 's', 'a.wav')).toBeUndefined();
    sharing.viewShareFileBinary(friend.send, OWNER, 's', 'a.wav');
    await frame(0, '@@@');
    expect(peerShares.getMediaPreview(OWNER, 's', 'a.wav')).toEqual({ error: 'preview decode failed' });
  });

  it('the stream waits while more than 1 MiB is queued on the link', async () => {
    const { owner, friend, share } = streaming(40 * 65536);
    owner.link.bufferedAmount = 2 * 1048576;
    sharing.viewShareFileBinary(friend.send, OWNER, share.id, 'x.png');
    await run(owner, 1);
    expect(frames(owner)).toHaveLength(0);
    expect(owner.link.waiters).toHaveLength(1);
    owner.link.bufferedAmount = 0;
    owner.link.waiters.shift()(true);
    await run(owner, 40);
    expect(frames(owner)).toHaveLength(40);
  });
});

describe('requests without an answer', () => {
  const entry = { name: 'a.txt', isDir: false, size: 3, mtime: 1 };
  function serving() {
    const p = pair({
      shareListDir: () => ({ entries: [entry], omitted: 0 }),
      shareReadText: () => ({ content: 'hi', truncated: false }),
      shareResolveFile: () => ({ path: '/o/x.png', size: 3 }),
      readFileChunk: () => 'AAAA',
    });
    const share = p.owner.session.shares.addShare('/o', 'o');
    p.friend.session.peerShares.setPeerShares(OWNER, [{ id: share.id, label: 'o' }]);
    return { ...p, share };
  }
  const ask = (friend, shareId) => {
    sharing.browseShare(friend.send, OWNER, shareId, '');
    sharing.viewShareFile(friend.send, OWNER, shareId, 'a.txt');
    sharing.viewShareFileBinary(friend.send, OWNER, shareId, 'x.png');
  };
  const states = (friend, shareId) => {
    const { peerShares } = friend.session;
    return [peerShares.getBrowseResult(OWNER, shareId, ''), peerShares.getTextPreview(OWNER, shareId, 'a.txt'), peerShares.getMediaPreview(OWNER, shareId, 'x.png')];
  };
  const answered = [{ entries: [entry] }, { content: 'hi', truncated: false }, { blobUrl: 'blob:0', mime: 'image/png' }];

  it('none goes to a contact on a link that has not proved who is on it: each says so at once, and the proving link asks again', async () => {
    const { owner, friend, share } = serving();
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    let proven = false;
    friend.send.isLinkProven = () => proven;
    ask(friend, share.id);
    ask(friend, 'no-longer-listed');
    await flush();
    expect(friend.sent).toEqual([]);
    const why = { error: 'not asked for: no link to this peer — asked again once it is online' };
    expect(states(friend, share.id)).toEqual([why, why, why]);
    proven = true;
    sharing.askSharesAgain(friend.send, OWNER);
    await flush();
    expect(states(friend, share.id)).toEqual(answered);
    expect(states(friend, 'no-longer-listed')).toEqual([why, why, why]);
    // Nothing is left to ask.
    sharing.askSharesAgain(friend.send, OWNER);
    expect(friend.sent).toHaveLength(3);
  });

  it('unanswered for 15 s, each says so, a late answer still fills it in, and only what is unanswered is asked again', async () => {
    const { owner, friend, share } = serving();
    owner.deaf = true; // the owner stays silent
    ask(friend, share.id);
    await vi.advanceTimersByTimeAsync(14999);
    expect(states(friend, share.id)).toEqual([undefined, { loading: true }, { loading: true, received: 0, total: 0 }]);
    await vi.advanceTimersByTimeAsync(1);
    const preview = { error: 'preview unavailable from this peer — download it instead' };
    expect(states(friend, share.id)).toEqual([{ error: 'no answer from this peer — the folder could not be listed' }, preview, preview]);
    await sharing.handleShareBrowseRespMessage(friend.context, OWNER, { type: 'share-browse-resp', shareId: share.id, relPath: '', entries: [entry] });
    expect(friend.session.peerShares.getBrowseResult(OWNER, share.id, '')).toEqual({ entries: [entry] });
    owner.session.shares.grantShareAccess(share.id, FRIEND);
    owner.deaf = false;
    sharing.askSharesAgain(friend.send, OWNER);
    expect(friend.sent.map((m) => m.type).slice(3)).toEqual(['share-view-req', 'share-view-bin-req']);
    await flush();
    expect(states(friend, share.id)).toEqual(answered);
  });

  it('a preview stream still coming goes on past 15 s; once it stops, the next 15 s without a frame end it', async () => {
    const { owner, friend } = pair();
    owner.deaf = true;
    const frame = (seq) =>
      sharing.handleShareViewBinRespMessage(friend.context, OWNER, { type: 'share-view-bin-resp', shareId: 's', relPath: 'a.wav', seq, data: 'AAA=', eof: false, size: 9 });
    sharing.viewShareFileBinary(friend.send, OWNER, 's', 'a.wav');
    await vi.advanceTimersByTimeAsync(10000);
    await frame(0);
    await vi.advanceTimersByTimeAsync(10000);
    await frame(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(friend.session.peerShares.getMediaPreview(OWNER, 's', 'a.wav')).toEqual({ loading: true, received: 4, total: 9 });
    await vi.advanceTimersByTimeAsync(15000);
    expect(friend.session.peerShares.getMediaPreview(OWNER, 's', 'a.wav')).toEqual({ error: 'preview unavailable from this peer — download it instead' });
    expect(friend.session.peerShares.unansweredOf(OWNER)).toEqual([{ kind: 'media', shareId: 's', relPath: 'a.wav' }]);
  });
});
