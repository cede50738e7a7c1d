// File transfer between two managers over fake links: each side's native
// commands keep files in memory (the receiver's writes are hashed as they
// land), texts travel to the other side's handlers as the data channel
// would carry them, and a link can close, fill up or open again.
import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createClock } from '../platform/clock.js';
import { createMemoryStorage } from '../platform/storage.js';
import { fakeCommands, fakeMetrics, recordingLog } from '../../testing/fakes.js';
import { FileTransferManager } from './file-transfer.js';
import { readReceiveRecords, receiveRecordsKey } from './receive-records.js';
import { chunkCount, maxQueuedBytes, resumeQueuedBytes } from './transfer-rules.js';
import { fitFileName, maxWaitingOffers, safeFileName } from './transfer-receive.js';
import { createPeerLimits, maxReceivedBodyChars, utf8ByteLength } from '../net/limits.js';
import {
  handleFileAcceptMessage,
  handleFileChunkMessage,
  handleFileOfferMessage,
  handleResumeAcceptMessage,
  handleResumeRejectMessage,
  handleResumeTransferMessage,
} from './transfer-messages.js';
import { handlePeerMessage } from '../protocol/peer-protocol.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);
const handlers = {
  'file-offer': handleFileOfferMessage,
  'file-accept': handleFileAcceptMessage,
  'file-chunk': handleFileChunkMessage,
  'resume-transfer': handleResumeTransferMessage,
  'resume-accept': handleResumeAcceptMessage,
  'resume-reject': handleResumeRejectMessage,
};

// Bytes i of a file: a pattern that differs from chunk to chunk.
function fileBytes(size, seed = 1) {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) out[i] = (i * 31 + seed * 7 + (i >> 16)) & 0xff;
  return out;
}
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// One side: its manager, its native files and its links by key.
function makeSide(net, name, peerId) {
  const log = recordingLog();
  const metrics = fakeMetrics();
  const files = new Map(); // path -> Buffer (the sender's granted files)
  const temps = new Map(); // temp path -> { hash, bytes }
  const saved = new Map(); // final path -> { sha, bytes }
  const records = [];
  const grants = new Set(); // "shareId/peerId" of the shared files it may serve
  let nextId = 0;
  const native = fakeCommands({
    shareResolveFile: ({ shareId, peerId, relPath }) => {
      if (!grants.has(`${shareId}/${peerId}`)) throw 'share access denied';
      return { path: `/share/${relPath}`, size: files.get(`/share/${relPath}`).length };
    },
    statFile: ({ path }) => {
      const f = files.get(path);
      if (!f) throw 'path is not user-authorized';
      return { name: path.split('/').pop(), size: f.length, isFile: true };
    },
    readFileChunk: ({ path, offset, length }) => {
      const f = files.get(path);
      if (!f) throw 'file is not user-authorized';
      return f.subarray(offset, offset + Math.min(length, 262144)).toString('base64');
    },
    getDefaultSaveDir: () => '/home/u/tarnwick',
    saveFileChunk: ({ path, chunkBase64, append }) => {
      if (!append) temps.set(path, { hash: createHash('sha256'), bytes: 0 });
      const bytes = Buffer.from(chunkBase64, 'base64');
      const t = temps.get(path);
      t.hash.update(bytes);
      t.bytes += bytes.length;
      return null;
    },
    finishReceivedFile: ({ tempPath, fileName, baseDir }) => {
      const dot = fileName.lastIndexOf('.');
      const [stem, ext] = dot > 0 ? [fileName.slice(0, dot), fileName.slice(dot)] : [fileName, ''];
      let final = `${baseDir}/${fileName}`;
      for (let k = 1; saved.has(final); k += 1) final = `${baseDir}/${stem} (${k})${ext}`;
      const t = temps.get(tempPath);
      temps.delete(tempPath);
      saved.set(final, { sha: t.hash.digest('hex'), bytes: t.bytes });
      return final;
    },
    discardReceivedFile: ({ tempPath }) => {
      temps.delete(tempPath);
      return null;
    },
  });
  const side = {
    name,
    peerId,
    log,
    metrics,
    files,
    temps,
    saved,
    records,
    grants,
    native,
    canSeal: true,
    contacts: new Map(),
    changes: 0,
  };
  sides.push(side);
  side.mgr = new FileTransferManager(
    () => {
      side.changes += 1;
    },
    async (_peer, text) => ({ body: `sealed(${text})`, encrypted: true }),
    {
      commands: native.commands,
      storage: createMemoryStorage(),
      clock: net.clock,
      log,
      linkFor: (key) => net.link(side, key),
      canSealTo: () => side.canSeal,
      localPeerId: () => peerId,
      newId: () => `${name}-id-${(nextId += 1)}`,
      messages: {
        createFileOfferMessage: (sender, senderName, recipient, fileId, fileName, fileSize, extra = {}) => ({
          id: `rec-${fileId}`,
          senderPeerId: sender,
          senderName,
          recipientPeerId: recipient,
          body: JSON.stringify({ fileId, fileName, fileSize, ...extra }),
          messageType: 'file-offer',
          senderDeviceId: 'this-device',
        }),
        addMessage: (r) => records.push(r),
        markSent: () => {},
      },
    },
  );
  side.context = {
    fileMgr: side.mgr,
    localPeerId: peerId,
    identityRef: { current: { public_key: peerId, display_name: name } },
    linkVerification: () => true,
    session: {
      log,
      metrics,
      blocklist: { isBlocked: () => false },
      limits: createPeerLimits({ clock: net.clock, metrics }),
      contacts: { getContact: (p) => side.contacts.get(p) ?? null },
      peerShares: { consumeExpectedPull: () => false },
    },
  };
  return side;
}

// Two sides joined by links: side X reaches side Y under the key Y knows X by.
function makeNet() {
  const net = {
    clock: createClock(),
    sent: [], // { from, key, message }
    open: new Map(), // "from>key" -> boolean
    buffered: new Map(), // "from>key" -> bytes queued
    drainWaiters: [],
    routes: new Map(), // "from>key" -> { to, asKey }
    drop: null, // (entry) -> true to lose a text on the way
  };
  net.connect = (x, keyAtX, y, keyAtY) => {
    net.routes.set(`${x.name}>${keyAtX}`, { to: y, asKey: keyAtY });
    net.routes.set(`${y.name}>${keyAtY}`, { to: x, asKey: keyAtX });
    net.setOpen(x, keyAtX, true);
    net.setOpen(y, keyAtY, true);
  };
  net.setOpen = (side, key, open) => {
    net.open.set(`${side.name}>${key}`, open);
    if (!open) for (const w of net.drainWaiters.splice(0)) w(false);
  };
  net.link = (side, key) => ({
    key,
    // `bytes`, where the sender gives it, is what the channel checks
    // against its limit instead of counting: it must be the text's UTF-8
    // length, never less.
    send(text, bytes) {
      const route = net.routes.get(`${side.name}>${key}`);
      if (!route || !net.open.get(`${side.name}>${key}`)) return false;
      if (bytes !== undefined) expect(bytes).toBe(Buffer.byteLength(text));
      const message = JSON.parse(text);
      const entry = { from: side.name, key, message, text, bytes };
      net.sent.push(entry);
      if (net.drop?.(entry)) return true;
      // Delivered after the sender's current step, in order, like the channel.
      Promise.resolve().then(() => handlers[message.type](route.to.context, route.asKey, message));
      return true;
    },
    buffered: () => net.buffered.get(`${side.name}>${key}`) ?? 0,
    drained: () => new Promise((resolve) => net.drainWaiters.push(resolve)),
  });
  net.of = (type, from) => net.sent.filter((e) => e.message.type === type && (!from || e.from === from)).map((e) => e.message);
  return net;
}

// A and B are accepted contacts of each other, linked under their peer ids.
function contacts() {
  const net = makeNet();
  const a = makeSide(net, 'a', A);
  const b = makeSide(net, 'b', B);
  a.contacts.set(B, { status: 'accepted', displayName: 'b' });
  b.contacts.set(A, { status: 'accepted', displayName: 'a' });
  net.connect(a, B, b, A);
  return { net, a, b };
}

// Lets every timer and text run until nothing is left to do but the
// receives' stall timers (which a test runs out itself).
let sides = [];
const idle = () => vi.getTimerCount() === sides.reduce((n, s) => n + s.mgr.stallTimers.size, 0);
async function settle() {
  for (let i = 0; i < 20000; i += 1) {
    await vi.advanceTimersByTimeAsync(idle() ? 0 : 5);
    if (idle()) {
      await vi.advanceTimersByTimeAsync(0);
      if (idle()) return;
    }
  }
}

// Offers `bytes` from A to B under `path`, B accepts; the B side's transfer.
async function offerAndAccept({ net, a, b }, path, bytes) {
  a.files.set(path, bytes);
  await a.mgr.sendOffer(B, path, { public_key: A, display_name: 'a' });
  await vi.advanceTimersByTimeAsync(0);
  const offer = b.mgr.getOffers().at(-1);
  b.mgr.acceptOffer(A, offer.fileId);
  return offer.fileId;
}

beforeEach(() => {
  vi.useFakeTimers();
  sides = [];
});
afterEach(() => vi.useRealTimers());

describe('file transfer', () => {
  it.each([
    { size: 1, chunks: 1 },
    { size: 65536, chunks: 1 },
    { size: 65537, chunks: 2 },
    { size: 20 * 65536 + 3, chunks: 21 },
  ])('a file of $size bytes travels in $chunks chunk(s) and is saved whole', async ({ size, chunks }) => {
    const pair = contacts();
    const { net, a, b } = pair;
    const bytes = fileBytes(size);
    const fileId = await offerAndAccept(pair, '/docs/report.pdf', bytes);
    await settle();
    const sentChunks = net.of('file-chunk');
    expect(sentChunks).toHaveLength(chunks);
    // Each chunk's text is the JSON text of its message, as ever.
    for (const e of net.sent) expect(e.text).toBe(JSON.stringify(e.message));
    expect(sentChunks.every((c) => c.totalChunks === chunks)).toBe(true);
    expect(Buffer.from(sentChunks.at(-1).data, 'base64').length).toBe(size - 65536 * (chunks - 1));
    expect(b.saved.get('/home/u/tarnwick/report.pdf')).toEqual({ sha: sha(bytes), bytes: size });
    expect(b.mgr.getTransfers().get(fileId)).toMatchObject({ status: 'complete', progress: 1, savedPath: '/home/u/tarnwick/report.pdf' });
    expect(a.mgr.getTransfers().get(fileId)).toMatchObject({ status: 'complete', progress: 1, savedPath: '/docs/report.pdf' });
    // The offer's record on each side: the sender's sealed, the receiver's
    // as it came and without a device id.
    expect(a.records).toEqual([expect.objectContaining({ senderPeerId: A, recipientPeerId: B, encrypted: true })]);
    expect(b.records).toEqual([expect.objectContaining({ senderPeerId: A, senderName: 'a', recipientPeerId: B, senderDeviceId: '' })]);
    expect(b.records[0].encrypted).toBeUndefined();
    expect(b.temps.size).toBe(0);
  });

  it('a chunk of a file whose id is not ASCII goes with its exact UTF-8 length', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    a.mgr.newId = () => 'caf\u00e9 \u4e2d \ud83d\ude00 \ud800 "q"';
    const bytes = fileBytes(65536 + 2);
    const fileId = await offerAndAccept(pair, '/docs/x.bin', bytes);
    await settle();
    const chunks = net.sent.filter((e) => e.message.type === 'file-chunk');
    expect(chunks.map((e) => [e.message.fileId, e.bytes])).toEqual(chunks.map((e) => [fileId, Buffer.byteLength(e.text)]));
    expect(b.saved.get('/home/u/tarnwick/x.bin')).toEqual({ sha: sha(bytes), bytes: bytes.length });
  });

  // 270 MiB of chunk text: more than the usual limit on a loaded machine.
  it('a file of 200 MiB goes in 3200 chunks; one byte more is refused by the sender and by a receiver', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    const full = Buffer.alloc(65536, 7).toString('base64');
    const source = (size) => ({ name: 'big.bin', size, readChunk: async () => full });
    await a.mgr.sendOffer(B, source(209715200), null);
    await vi.advanceTimersByTimeAsync(0);
    b.mgr.acceptOffer(A, b.mgr.getOffers()[0].fileId);
    await settle();
    expect(net.of('file-chunk')).toHaveLength(3200);
    expect(b.saved.get('/home/u/tarnwick/big.bin').bytes).toBe(209715200);

    expect(await a.mgr.sendOffer(B, source(209715201), null)).toEqual({ refused: 'too-large', name: 'big.bin', size: 209715201 });
    expect(a.log.texts('warn')).toContain('file too large to send (209715201 bytes)');
    expect(net.of('file-offer')).toHaveLength(1);
    await handleFileOfferMessage(b.context, A, { type: 'file-offer', fileId: 'x', fileName: 'big.bin', fileSize: 209715201 });
    expect(b.mgr.getOffers()).toEqual([]);
    expect(b.log.texts('warn')).toContain('rejected incoming file offer (209715201 bytes)');
  }, 120000);

  it('offers are checked field by field and taken only from accepted contacts and own devices', async () => {
    const { b } = contacts();
    const stranger = 'c'.repeat(64);
    const offer = (fields) => ({ type: 'file-offer', fileId: 'f1', fileName: 'x.txt', fileSize: 10, ...fields });
    for (const fields of [{ fileId: '' }, { fileName: 5 }, { fileSize: 0 }, { fileSize: 1.5 }, { fileSize: 2 ** 60 }, { fileSize: '10' }]) {
      await handleFileOfferMessage(b.context, A, offer(fields));
    }
    await handleFileOfferMessage(b.context, stranger, offer({}));
    b.contacts.set(stranger, { status: 'pending' });
    await handleFileOfferMessage(b.context, stranger, offer({}));
    expect(b.mgr.getOffers()).toEqual([]);
    expect(b.metrics.get('webrtc.rejected')).toBe(8);
    await handleFileOfferMessage(b.context, 'self:dev-2', offer({ fileId: 'f2' }));
    await handleFileOfferMessage(b.context, A, offer({ fileId: 'f3' }));
    expect(b.mgr.getOffers().map((o) => [o.fileId, o.fromPeerId])).toEqual([['f2', B], ['f3', A]]);
    // Only the contact's offer makes a record: the own device's goes through sync.
    expect(b.records.map((r) => JSON.parse(r.body).fileId)).toEqual(['f3']);
  });

  it('a transfer is told apart by peer and id: an offer under an id another peer uses is refused, records are kept per peer', async () => {
    const { net, a, b } = contacts();
    const C = 'c'.repeat(64);
    a.contacts.set(C, { status: 'accepted', displayName: 'c' });
    // A's send to C fails (no link to C); B offers A a file under its id.
    a.files.set('/c-only/secret.pdf', fileBytes(10));
    const { fileId: toC } = await a.mgr.sendOffer(C, '/c-only/secret.pdf', null);
    await handleFileOfferMessage(a.context, B, { type: 'file-offer', fileId: toC, fileName: 'x.pdf', fileSize: 10 });
    expect(a.mgr.getOffers()).toEqual([]);
    expect(a.mgr.getTransfers().get(toC)).toMatchObject({ peerId: C, direction: 'send' });
    expect(a.log.texts('warn').filter((t) => t.endsWith('the id is taken'))).toHaveLength(1);
    // An id one peer's listed offer uses: refused to another, taken again from that peer.
    await handleFileOfferMessage(a.context, B, { type: 'file-offer', fileId: 'listed', fileName: 'b.txt', fileSize: 10 });
    await handleFileOfferMessage(a.context, 'self:dev-2', { type: 'file-offer', fileId: 'listed', fileName: 'own.txt', fileSize: 10 });
    await handleFileOfferMessage(a.context, B, { type: 'file-offer', fileId: 'listed', fileName: 'b.txt', fileSize: 10 });
    expect(a.mgr.getOffers().map((o) => [o.fileId, o.fromPeerId])).toEqual([['listed', B], ['listed', B]]);

    // A record of C's receive under an id, kept from an earlier run: B's
    // receive under the same id keeps a record of its own.
    const storage = a.mgr.deps.storage;
    const cRecord = { fileId: 'same', fileName: 'c.txt', fileSize: 3, peerId: C, state: 'complete', savedPath: '/home/u/tarnwick/c.txt' };
    storage.write(receiveRecordsKey, JSON.stringify([cRecord]));
    b.files.set('/b.txt', fileBytes(10));
    b.mgr.newId = () => 'same';
    await b.mgr.sendOffer(A, '/b.txt', null);
    await vi.advanceTimersByTimeAsync(0);
    a.mgr.acceptOffer(B, 'same');
    await settle();
    expect(a.mgr.getTransfers().get('same')).toMatchObject({ peerId: B, status: 'complete' });
    const records = readReceiveRecords(storage);
    expect(records.find((r) => r.peerId === C)).toEqual(cRecord);
    expect(records.find((r) => r.peerId === B)).toMatchObject({ fileId: 'same', fileName: 'b.txt', state: 'complete' });
    expect(net.of('file-accept', 'a').map((m) => m.fileId)).toEqual(['same']);
  });

  it('the offer of a file a pull asked for is recorded as such on both sides; another offer is not', async () => {
    const { a, b } = contacts();
    b.context.session.peerShares = { isPullExpected: (peer, name) => peer === A && name === 'route.txt', consumeExpectedPull: () => false };
    a.files.set('/shared/plans/route.txt', fileBytes(17));
    a.files.set('/docs/other.txt', fileBytes(5));
    const identity = { public_key: A, display_name: 'a' };
    await a.mgr.sendOffer(B, '/shared/plans/route.txt', identity, { shareId: 's', relPath: 'plans/route.txt' });
    await a.mgr.sendOffer(B, '/docs/other.txt', identity);
    await vi.advanceTimersByTimeAsync(0);
    expect(a.records.map((r) => r.body.includes('"pulled":true'))).toEqual([true, false]);
    expect(b.records.map((r) => JSON.parse(r.body).pulled)).toEqual([true, undefined]);
  });

  it('an empty file is not offered', async () => {
    const { net, a } = contacts();
    a.files.set('/e', Buffer.alloc(0));
    expect(await a.mgr.sendOffer(B, '/e', null)).toEqual({ refused: 'empty', name: 'e' });
    expect(await a.mgr.sendOffer(B, '/missing', null)).toEqual({ refused: 'failed', name: '/missing', error: 'path is not user-authorized' });
    expect(net.of('file-offer')).toEqual([]);
    expect(a.mgr.getTransfers().size).toBe(0);
  });

  it('with six transfers pending or transferring a seventh send, offer or accept is refused', async () => {
    const { net, a, b } = contacts();
    for (let i = 0; i < 6; i += 1) {
      a.files.set(`/f${i}`, fileBytes(10));
      await a.mgr.sendOffer(B, `/f${i}`, null);
    }
    a.files.set('/f6', fileBytes(10));
    expect(await a.mgr.sendOffer(B, '/f6', null)).toEqual({ refused: 'busy', name: 'f6', limit: 'count' });
    expect(a.log.texts('warn')).toContain('too many in-flight transfers — rejecting new send');
    expect(net.of('file-offer')).toHaveLength(6);

    // B: five receives under way and two listed offers; a sixth accept
    // fills the six, then a further offer and accept are refused.
    await vi.advanceTimersByTimeAsync(0);
    const offers = b.mgr.getOffers();
    net.drop = (e) => e.message.type === 'file-chunk';
    for (const o of offers.slice(0, 5)) b.mgr.acceptOffer(A, o.fileId);
    b.mgr.handleIncomingOffer(A, A, 'late', 'late.txt', 10, null, 'a');
    b.mgr.acceptOffer(A, 'late');
    expect(b.mgr.handleIncomingOffer(A, A, 'one-more', 'x.txt', 10, null, 'a')).toBe(false);
    expect(b.mgr.acceptOffer(A, offers[5].fileId)).toEqual({ refused: 'busy', name: offers[5].fileName, limit: 'count' });
    expect(b.log.texts('warn')).toEqual(
      expect.arrayContaining(['too many in-flight transfers — rejecting offer', 'too many in-flight transfers — rejecting accept']),
    );
    expect(b.mgr.getOffers().map((o) => o.fileId)).toEqual([offers[5].fileId]);
    expect(b.mgr.getInflightTotals()).toEqual({ count: 6, bytes: 60 });
  });

  it('interrupted receives count with their size against the byte cap', async () => {
    const { b } = contacts();
    b.mgr.transfers.set('held', { fileId: 'held', fileSize: 300 * 1048576, direction: 'receive', status: 'interrupted', peerId: A, progress: 0.5 });
    expect(b.mgr.handleIncomingOffer(A, A, 'f', 'x.bin', 101 * 1048576, null, 'a')).toBe(false);
    expect(b.mgr.handleIncomingOffer(A, A, 'g', 'y.bin', 100 * 1048576, null, 'a')).toBe(true);
    // A send past the byte cap names that cap.
    const source = { name: 'z.bin', size: 101 * 1048576, readChunk: async () => '' };
    expect(await b.mgr.sendOffer(A, source, null)).toEqual({ refused: 'busy', name: 'z.bin', limit: 'bytes' });
  });

  it.each([
    ['report.pdf', 'report.pdf'],
    ['../../x/passwd', 'passwd'],
    ['a\\b.txt', 'b.txt'],
    ['a..b', 'a_b'],
    ['...', '_.'],
    ['dir/', 'download'],
    ['.', 'download'],
    ['..', '_'],
    ['.env', '_env'],
    ['x/.bashrc', '_bashrc'],
    ['tab\there\u0000.txt', 'tab_here_.txt'],
  ])('an offered name %j is saved as %j', (offered, saved) => {
    expect(safeFileName(offered)).toBe(saved);
  });

  it('two receives of one name give "x.pdf" and "x (1).pdf"', async () => {
    const pair = contacts();
    const { b } = pair;
    await offerAndAccept(pair, '/one/x.pdf', fileBytes(100, 1));
    await settle();
    await offerAndAccept(pair, '/two/x.pdf', fileBytes(100, 2));
    await settle();
    expect([...b.saved.keys()]).toEqual(['/home/u/tarnwick/x.pdf', '/home/u/tarnwick/x (1).pdf']);
    expect(b.saved.get('/home/u/tarnwick/x (1).pdf').sha).toBe(sha(fileBytes(100, 2)));
  });

  it('short, long, malformed and late chunks are dropped without a buffer or a timer', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    const size = 2 * 65536 + 10;
    net.drop = (e) => e.message.type === 'file-chunk';
    const fileId = await offerAndAccept(pair, '/f.bin', fileBytes(size));
    await settle();
    const send = (chunkIndex, data, totalChunks = 3) => handleFileChunkMessage(b.context, A, { type: 'file-chunk', fileId, chunkIndex, totalChunks, data });
    const b64 = (n) => Buffer.alloc(n, 1).toString('base64');
    await send(0, b64(65535)); // short
    await send(0, b64(65537)); // long: the same length, other padding
    await send(0, `${b64(65536).slice(0, -4)}A*==`); // not base64
    await send(2, b64(11)); // the last chunk is 10 bytes
    await send(0, b64(65536), 4); // another count
    expect(b.mgr.getTransfers().get(fileId).receivedChunks).toBeUndefined();
    expect(b.log.texts('warn').filter((t) => t.startsWith('rejected chunk'))).toHaveLength(5);

    for (const [i, n] of [[0, 65536], [1, 65536], [2, 10]]) await send(i, b64(n));
    await settle();
    expect(b.mgr.getTransfers().get(fileId).status).toBe('complete');
    // Late: after completion, then after a stall, then after a reject.
    const late = async () => {
      await send(0, b64(65536));
      expect(b.mgr.receiveFiles.has(fileId)).toBe(false);
      expect(b.mgr.stallTimers.size).toBe(0);
    };
    await late();
    const stalled = await offerAndAccept(pair, '/f.bin', fileBytes(size));
    await handleFileChunkMessage(b.context, A, { type: 'file-chunk', fileId: stalled, chunkIndex: 0, totalChunks: 3, data: b64(65536) });
    await vi.advanceTimersByTimeAsync(60000);
    expect(b.mgr.getTransfers().get(stalled).status).toBe('error');
    expect(b.log.texts('warn')).toContain(`transfer ${stalled} stalled — marking as error`);
    await handleFileChunkMessage(b.context, A, { type: 'file-chunk', fileId: stalled, chunkIndex: 1, totalChunks: 3, data: b64(65536) });
    expect(b.mgr.receiveFiles.has(stalled)).toBe(false);
    expect(b.mgr.stallTimers.size).toBe(0);
    await handleResumeRejectMessage(b.context, A, { type: 'resume-reject', fileId, reason: 'bogus' });
    await late();
    expect(a.mgr.getTransfers().get(fileId).status).toBe('complete');
  });

  it('a receive writes each chunk as it comes and tells its screens once a percent, not once a chunk', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    const total = 300;
    const bytes = fileBytes(total * 65536);
    let changesAtHalf = null;
    let writtenAtHalf = null;
    net.drop = (e) => {
      if (e.message.type === 'file-chunk' && e.message.chunkIndex === total / 2) {
        changesAtHalf = b.changes;
        writtenAtHalf = [...b.temps.values()][0]?.bytes ?? 0;
      }
      return false;
    };
    const before = b.changes;
    const fileId = await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    expect(b.saved.get('/home/u/tarnwick/f.bin').sha).toBe(sha(bytes));
    // Half the file was on disk when half of it had come.
    expect(writtenAtHalf).toBeGreaterThanOrEqual((total / 2 - 20) * 65536);
    expect(changesAtHalf - before).toBeLessThanOrEqual(55);
    expect(b.changes - before).toBeLessThanOrEqual(105);
    expect(a.changes).toBeLessThanOrEqual(105);
    expect(b.mgr.getTransfers().get(fileId)).toMatchObject({ status: 'complete', receivedChunks: total, totalChunks: total });
  });

  it('a chunk that comes before an earlier one waits for it; a repeat of a written one changes nothing', async () => {
    const pair = contacts();
    const { net, b } = pair;
    const bytes = fileBytes(5 * 65536 + 7);
    net.drop = (e) => e.message.type === 'file-chunk';
    const fileId = await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    const chunk = (i) => handleFileChunkMessage(b.context, A, {
      type: 'file-chunk', fileId, chunkIndex: i, totalChunks: 6, data: bytes.subarray(i * 65536, (i + 1) * 65536).toString('base64'),
    });
    const written = () => [...b.temps.values()][0]?.bytes ?? 0;
    for (const i of [0, 2, 3]) await chunk(i);
    await settle();
    expect(written()).toBe(65536);
    expect(b.mgr.getTransfers().get(fileId)).toMatchObject({ receivedChunks: 3, status: 'transferring' });
    await chunk(0);
    await chunk(1);
    await settle();
    expect(written()).toBe(4 * 65536);
    for (const i of [5, 4]) await chunk(i);
    await settle();
    expect(b.saved.get('/home/u/tarnwick/f.bin')).toEqual({ sha: sha(bytes), bytes: bytes.length });
    expect(b.mgr.getTransfers().get(fileId).status).toBe('complete');
  });

  it('a failed write ends the receive in "error" at once; its later chunks are refused', async () => {
    const pair = contacts();
    const { net, b } = pair;
    const bytes = fileBytes(6 * 65536);
    net.drop = (e) => {
      if (e.message.type !== 'file-chunk') return false;
      if (e.message.chunkIndex === 2) b.native.fail('saveFileChunk');
      return e.message.chunkIndex >= 4;
    };
    const fileId = await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    expect(b.mgr.getTransfers().get(fileId).status).toBe('error');
    expect(b.log.texts('warn')).toContain('save error:');
    expect(b.mgr.receiveFiles.has(fileId)).toBe(false);
    expect(b.mgr.stallTimers.size).toBe(0);
    const writes = b.native.callsOf('saveFileChunk').length;
    await handleFileChunkMessage(b.context, A, { type: 'file-chunk', fileId, chunkIndex: 4, totalChunks: 6, data: bytes.subarray(4 * 65536, 5 * 65536).toString('base64') });
    await settle();
    expect(b.native.callsOf('saveFileChunk')).toHaveLength(writes);
    expect(b.native.callsOf('finishReceivedFile')).toHaveLength(0);
    expect(b.saved.size).toBe(0);
  });

  it('a receive that ends without its file leaves no temporary file: a failed write, a stall, one paused when the run ends; a finished one is named', async () => {
    const pair = contacts();
    const { net, b } = pair;
    const bytes = fileBytes(6 * 65536);
    const failing = await offerAndAccept(pair, '/f.bin', bytes);
    net.drop = (e) => {
      if (e.message.type !== 'file-chunk') return false;
      if (e.message.fileId === failing && e.message.chunkIndex === 2) b.native.fail('saveFileChunk', 1);
      return e.message.fileId !== failing && e.message.chunkIndex >= 3;
    };
    await settle();
    expect(b.mgr.getTransfers().get(failing).status).toBe('error');
    const stalled = await offerAndAccept(pair, '/g.bin', bytes);
    await settle();
    await vi.advanceTimersByTimeAsync(60000);
    expect(b.mgr.getTransfers().get(stalled).status).toBe('error');
    const paused = await offerAndAccept(pair, '/h.bin', bytes);
    await settle();
    b.mgr.markErrorForPeer(A);
    expect(b.mgr.getTransfers().get(paused).status).toBe('interrupted');
    expect(b.temps.size).toBe(1);
    b.mgr.dropPausedReceives();
    await settle();
    expect(b.native.callsOf('discardReceivedFile')).toHaveLength(3);
    expect(b.temps.size).toBe(0);

    net.drop = null;
    net.setOpen(b, A, true);
    await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    expect(b.saved.size).toBe(1);
    expect(b.native.callsOf('discardReceivedFile')).toHaveLength(3);
  });

  it('a receive fails 60 s after its last chunk, not its first', async () => {
    const pair = contacts();
    const { net, b } = pair;
    const bytes = fileBytes(3 * 65536);
    net.drop = (e) => e.message.type === 'file-chunk';
    const fileId = await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    const chunk = (i) => handleFileChunkMessage(b.context, A, {
      type: 'file-chunk', fileId, chunkIndex: i, totalChunks: 3, data: bytes.subarray(i * 65536, (i + 1) * 65536).toString('base64'),
    });
    await chunk(0);
    await vi.advanceTimersByTimeAsync(40000);
    await chunk(1);
    await vi.advanceTimersByTimeAsync(59000);
    expect(b.mgr.getTransfers().get(fileId).status).toBe('transferring');
    await vi.advanceTimersByTimeAsync(1000);
    expect(b.mgr.getTransfers().get(fileId).status).toBe('error');
    expect(b.log.texts('warn')).toContain(`transfer ${fileId} stalled — marking as error`);
    expect(b.mgr.stallTimers.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a link lost at 10 of 20 chunks pauses the receive; the reopened link resumes it from 10', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    const bytes = fileBytes(20 * 65536);
    net.drop = (e) => e.message.type === 'file-chunk' && e.message.chunkIndex >= 10;
    const fileId = await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    net.setOpen(a, B, false);
    net.setOpen(b, A, false);
    a.mgr.markErrorForPeer(B);
    b.mgr.markErrorForPeer(A);
    expect(b.mgr.getTransfers().get(fileId)).toMatchObject({ status: 'interrupted', receivedChunks: 10, progress: 0.5 });
    expect(b.log.texts('info')).toContain(`transfer ${fileId} interrupted at 10/20 chunks — resumable`);
    expect(a.mgr.getTransfers().get(fileId).status).toBe('complete'); // every chunk was handed to the channel

    // The sender's source is gone once complete: a resume finds no state.
    net.drop = null;
    net.setOpen(a, B, true);
    net.setOpen(b, A, true);
    expect(b.mgr.getResumableTransfers(A).map((t) => t.fileId)).toEqual([fileId]);
    b.mgr.requestResume(fileId);
    await settle();
    expect(net.of('resume-reject')).toEqual([{ type: 'resume-reject', fileId, reason: 'no-state' }]);
    expect(b.mgr.getTransfers().get(fileId)).toMatchObject({ status: 'error' });
    expect(b.mgr.getTransfers().get(fileId).totalChunks).toBeUndefined();
  });

  it('a lost link stops the send in "error" with its source kept; the resume goes on from the first missing chunk', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    const bytes = fileBytes(20 * 65536 + 5);
    let sentSoFar = 0;
    // Chunk 5 is lost on the way (a hole); the link goes after chunk 9.
    net.drop = (e) => {
      if (e.message.type !== 'file-chunk') return false;
      sentSoFar += 1;
      if (sentSoFar === 10) {
        net.setOpen(a, B, false);
        net.setOpen(b, A, false);
        queueMicrotask(() => {
          a.mgr.markErrorForPeer(B);
          b.mgr.markErrorForPeer(A);
        });
      }
      return e.message.chunkIndex === 5;
    };
    const fileId = await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    expect(a.mgr.getTransfers().get(fileId).status).toBe('error');
    expect(a.mgr.pendingSources.has(fileId)).toBe(true);
    // Chunk 9 was on its way when the link went: it is not kept.
    expect(b.mgr.getTransfers().get(fileId)).toMatchObject({ status: 'interrupted', receivedChunks: 8 });

    net.drop = null;
    net.setOpen(a, B, true);
    net.setOpen(b, A, true);
    for (const t of b.mgr.getResumableTransfers(A)) b.mgr.requestResume(t.fileId);
    await settle();
    expect(net.of('resume-transfer')).toEqual([
      { type: 'resume-transfer', fileId, fileName: 'f.bin', fileSize: bytes.length, fileHash: '', receivedChunks: 5, totalChunks: 21 },
    ]);
    expect(net.of('resume-accept')).toEqual([{ type: 'resume-accept', fileId, startChunk: 5 }]);
    expect(net.of('file-chunk').slice(10).map((c) => c.chunkIndex)).toEqual([5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]);
    expect(b.saved.get('/home/u/tarnwick/f.bin').sha).toBe(sha(bytes));
    expect(a.mgr.getTransfers().get(fileId).status).toBe('complete');
  });

  it('a shared folder\'s file stops going out at the revoke; the link lost, it resumes once the grant is back', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    const bytes = fileBytes(20 * 65536 + 5);
    a.files.set('/share/f.bin', bytes);
    a.grants.add(`s1/${B}`);
    net.drop = (e) => {
      if (e.message.type === 'file-chunk' && e.message.chunkIndex === 4) {
        a.grants.delete(`s1/${B}`);
        a.mgr.stopSharedSends('s1', B);
      }
      return false;
    };
    await a.mgr.sendOffer(B, '/share/f.bin', { public_key: A, display_name: 'a' }, { shareId: 's1', relPath: 'f.bin' });
    await vi.advanceTimersByTimeAsync(0);
    const { fileId } = b.mgr.getOffers().at(-1);
    b.mgr.acceptOffer(A, fileId);
    await settle();
    expect(net.of('file-chunk').map((c) => c.chunkIndex)).toEqual([0, 1, 2, 3, 4]);
    expect(a.mgr.getTransfers().get(fileId).status).toBe('error');
    expect(a.log.texts('info')).toContain(`stopped sending f.bin to ${B.slice(0, 8)}...: access to its share was revoked`);

    net.drop = null;
    net.setOpen(b, A, false);
    b.mgr.markErrorForPeer(A);
    net.setOpen(b, A, true);
    a.grants.add(`s1/${B}`);
    for (const t of b.mgr.getResumableTransfers(A)) b.mgr.requestResume(t.fileId);
    await settle();
    expect(net.of('resume-accept')).toEqual([{ type: 'resume-accept', fileId, startChunk: 5 }]);
    expect(b.saved.get('/home/u/tarnwick/f.bin').sha).toBe(sha(bytes));
  });

  it.each(['accept', 'resume'])('a shared folder\'s file whose grant went before the %s sends nothing', async (step) => {
    const pair = contacts();
    const { net, a, b } = pair;
    a.files.set('/share/f.bin', fileBytes(20 * 65536));
    a.grants.add(`s1/${B}`);
    net.drop = (e) => {
      if (step !== 'resume' || e.message.type !== 'file-chunk' || e.message.chunkIndex !== 4) return false;
      net.setOpen(a, B, false);
      net.setOpen(b, A, false);
      queueMicrotask(() => {
        a.mgr.markErrorForPeer(B);
        b.mgr.markErrorForPeer(A);
      });
      return false;
    };
    await a.mgr.sendOffer(B, '/share/f.bin', { public_key: A, display_name: 'a' }, { shareId: 's1', relPath: 'f.bin' });
    await vi.advanceTimersByTimeAsync(0);
    const { fileId } = b.mgr.getOffers().at(-1);
    if (step === 'accept') a.grants.delete(`s1/${B}`);
    b.mgr.acceptOffer(A, fileId);
    await settle();
    if (step === 'resume') {
      a.grants.delete(`s1/${B}`);
      net.drop = null;
      net.setOpen(a, B, true);
      net.setOpen(b, A, true);
      for (const t of b.mgr.getResumableTransfers(A)) b.mgr.requestResume(t.fileId);
      await settle();
      expect(net.of('resume-reject')).toEqual([{ type: 'resume-reject', fileId, reason: 'no-state' }]);
    }
    expect(net.of('file-chunk')).toHaveLength(step === 'accept' ? 0 : 5);
    expect(b.saved.size).toBe(0);
  });

  it('a resume is refused with "no-state", "unknown" or "file-modified"', async () => {
    const { net, a } = contacts();
    a.files.set('/f', fileBytes(3 * 65536));
    await a.mgr.sendOffer(B, '/f', null);
    const fileId = net.of('file-offer')[0].fileId;
    const ask = (fields) =>
      handleResumeTransferMessage(a.context, B, {
        type: 'resume-transfer',
        fileId,
        fileName: 'f',
        fileSize: 3 * 65536,
        fileHash: '',
        receivedChunks: 1,
        totalChunks: 3,
        ...fields,
      });
    await ask({ fileId: 'other' });
    // Another peer asking after this one's transfer finds none either.
    await handleResumeTransferMessage(a.context, 'c'.repeat(64), {
      type: 'resume-transfer', fileId, fileName: 'f', fileSize: 3 * 65536, fileHash: '', receivedChunks: 1, totalChunks: 3,
    });
    await ask({ totalChunks: 4 });
    await ask({ receivedChunks: 4, totalChunks: 3 });
    await ask({ fileSize: 3 * 65536 - 1 });
    expect(net.of('resume-reject').map((r) => r.reason)).toEqual(['no-state', 'unknown', 'unknown', 'unknown']);
    expect(a.log.texts('info').filter((t) => t.endsWith('— no local state'))).toHaveLength(2);
    // The source changed since the offer.
    a.files.get('/f')[100] ^= 1;
    await ask({});
    expect(net.of('resume-reject').at(-1)).toEqual({ type: 'resume-reject', fileId, reason: 'file-modified' });
    expect(a.log.texts('info')).toContain(`rejected resume for ${fileId} — file modified since last transfer`);
    a.files.set('/f', Buffer.concat([fileBytes(3 * 65536), Buffer.alloc(1)]));
    a.files.get('/f')[100] ^= 0;
    await ask({});
    expect(net.of('resume-reject').at(-1).reason).toBe('file-modified');
    expect(net.of('file-chunk')).toEqual([]);
  });

  it('a second accept stops the running loop: every chunk goes out once after it, in order', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    const bytes = fileBytes(24 * 65536);
    let second = false;
    net.drop = (e) => {
      if (e.message.type === 'file-chunk' && e.message.chunkIndex === 11 && !second) {
        second = true;
        queueMicrotask(() => handleFileAcceptMessage(a.context, B, { type: 'file-accept', fileId: e.message.fileId }));
      }
      return false;
    };
    await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    const indexes = net.of('file-chunk').map((c) => c.chunkIndex);
    expect(indexes).toEqual([...Array.from({ length: 12 }, (_, i) => i), ...Array.from({ length: 24 }, (_, i) => i)]);
    expect(b.saved.get('/home/u/tarnwick/f.bin').sha).toBe(sha(bytes));
  });

  it('hands chunks over while at most 4 MiB waits on the channel, then waits until no more than 2 MiB does; no timed pause', async () => {
    const { net, a } = contacts();
    a.files.set('/f', fileBytes(120 * 65536));
    await a.mgr.sendOffer(B, '/f', null);
    const fileId = net.of('file-offer')[0].fileId;
    // The channel keeps all it is handed; what waits before each chunk.
    const queue = `a>${B}`;
    const waiting = [];
    net.drop = (e) => {
      if (e.message.type !== 'file-chunk') return false;
      const before = net.buffered.get(queue) ?? 0;
      waiting.push(before);
      net.buffered.set(queue, before + e.text.length);
      return true;
    };
    const limits = [];
    const drained = net.link;
    net.link = (side, key) => ({ ...drained(side, key), drained: (limit) => (limits.push(limit), new Promise((resolve) => net.drainWaiters.push(resolve))) });
    handleFileAcceptMessage(a.context, B, { type: 'file-accept', fileId });
    await settle();
    expect(vi.getTimerCount()).toBe(0);
    expect(limits).toEqual([resumeQueuedBytes]);
    expect(waiting.every((bytes) => bytes <= maxQueuedBytes)).toBe(true);
    expect(net.buffered.get(queue)).toBeGreaterThan(maxQueuedBytes);
    const first = waiting.length;
    // Drained to 2 MiB: it goes on, and waits again past 4 MiB.
    net.buffered.set(queue, resumeQueuedBytes);
    net.drainWaiters.shift()(true);
    await settle();
    expect(limits).toEqual([resumeQueuedBytes, resumeQueuedBytes]);
    expect(waiting.length - first).toBe(Math.floor((maxQueuedBytes - resumeQueuedBytes) / net.sent.at(-1).text.length) + 1);
    expect(waiting.every((bytes) => bytes <= maxQueuedBytes)).toBe(true);
    // A link drained to nothing at each wait carries the file to its end.
    net.buffered.set(queue, 0);
    net.drop = (e) => e.message.type === 'file-chunk';
    net.drainWaiters.shift()(true);
    await settle();
    expect(net.of('file-chunk').map((c) => c.chunkIndex)).toEqual(Array.from({ length: 120 }, (_, i) => i));
    expect(a.mgr.getTransfers().get(fileId).status).toBe('complete');
  });

  it('waits while more than 4 MiB is queued; a close during the wait ends the send in "error" with its source kept', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    const bytes = fileBytes(4 * 65536);
    net.drop = (e) => {
      if (e.message.type === 'file-chunk' && e.message.chunkIndex === 1) net.buffered.set(`a>${B}`, maxQueuedBytes + 1);
      return false;
    };
    const fileId = await offerAndAccept(pair, '/f.bin', bytes);
    await settle();
    expect(net.of('file-chunk').map((c) => c.chunkIndex)).toEqual([0, 1]);
    expect(net.drainWaiters).toHaveLength(1);
    // Drained: it goes on.
    net.buffered.set(`a>${B}`, 0);
    net.drop = (e) => {
      if (e.message.type === 'file-chunk' && e.message.chunkIndex === 2) net.buffered.set(`a>${B}`, maxQueuedBytes + 1);
      return false;
    };
    net.drainWaiters.shift()(true);
    await settle();
    expect(net.of('file-chunk').map((c) => c.chunkIndex)).toEqual([0, 1, 2]);
    // Closed while waiting.
    net.setOpen(a, B, false);
    await settle();
    expect(a.mgr.getTransfers().get(fileId).status).toBe('error');
    expect(a.log.texts('warn')).toContain('data channel closed during transfer');
    expect(a.mgr.pendingSources.has(fileId)).toBe(true);
    expect(net.of('file-chunk')).toHaveLength(3);
    expect(b.mgr.getTransfers().get(fileId).status).toBe('transferring');
  });

  it('an own device\'s receive stays with its link: lost, it pauses, and the reopened link resumes it', async () => {
    const net = makeNet();
    // One identity on two devices; each knows the other as "self:<device>".
    const a = makeSide(net, 'a', A);
    const b = makeSide(net, 'b', A);
    net.connect(a, 'self:dev-b', b, 'self:dev-a');
    const bytes = fileBytes(16 * 65536);
    a.files.set('/f.bin', bytes);
    // The link goes while chunk 6 is on its way.
    net.drop = (e) => {
      if (e.message.type !== 'file-chunk' || e.message.chunkIndex !== 6) return false;
      net.setOpen(a, 'self:dev-b', false);
      net.setOpen(b, 'self:dev-a', false);
      queueMicrotask(() => {
        a.mgr.markErrorForPeer('self:dev-b');
        b.mgr.markErrorForPeer('self:dev-a');
      });
      return true;
    };
    // Offered to the own identity: it reaches the device through its link.
    net.routes.set(`a>${A}`, net.routes.get('a>self:dev-b'));
    net.open.set(`a>${A}`, true);
    await a.mgr.sendOffer(A, '/f.bin', { public_key: A, display_name: 'a' });
    await vi.advanceTimersByTimeAsync(0);
    const [offer] = b.mgr.getOffers();
    expect(offer.fromPeerId).toBe(A);
    b.mgr.acceptOffer(A, offer.fileId);
    await settle();
    expect(a.mgr.getTransfers().get(offer.fileId).status).toBe('error');
    expect(b.mgr.getTransfers().get(offer.fileId)).toMatchObject({ status: 'interrupted', receivedChunks: 6 });
    expect(b.mgr.getResumableTransfers(A)).toEqual([]);
    net.drop = null;
    net.setOpen(a, 'self:dev-b', true);
    net.setOpen(b, 'self:dev-a', true);
    for (const t of b.mgr.getResumableTransfers('self:dev-a')) b.mgr.requestResume(t.fileId);
    await settle();
    expect(b.saved.get('/home/u/tarnwick/f.bin').sha).toBe(sha(bytes));
    // Only the sending device has a record: own devices sync it.
    expect(b.records).toEqual([]);
  });

  it('an offer to a peer whose key cannot be sealed to waits "pending" and goes once it can', async () => {
    const { net, a, b } = contacts();
    a.canSeal = false;
    a.files.set('/f', fileBytes(10));
    await a.mgr.sendOffer(B, '/f', { public_key: A, display_name: 'a' });
    const [transfer] = a.mgr.getTransfers().values();
    expect(transfer.status).toBe('pending');
    expect(net.of('file-offer')).toEqual([]);
    expect(a.records).toEqual([]);
    await a.mgr.flushHeldOffers(B);
    expect(net.of('file-offer')).toEqual([]);
    a.canSeal = true;
    await a.mgr.flushHeldOffers(B);
    await a.mgr.flushHeldOffers(B);
    expect(net.of('file-offer')).toEqual([{ type: 'file-offer', fileId: transfer.fileId, fileName: 'f', fileSize: 10 }]);
    expect(a.records).toEqual([expect.objectContaining({ encrypted: true, body: expect.stringMatching(/^sealed\(/) })]);
    await vi.advanceTimersByTimeAsync(0);
    expect(b.mgr.getOffers()).toHaveLength(1);
  });

  it('an accept that cannot go out ends the receive at once', async () => {
    const { net, b } = contacts();
    b.mgr.handleIncomingOffer(A, A, 'f', 'x.txt', 10, null, 'a');
    net.setOpen(b, A, false);
    b.mgr.acceptOffer(A, 'f');
    expect(b.mgr.getTransfers().get('f').status).toBe('error');
    expect(chunkCount(10)).toBe(1);
  });

  it('a contact that is no longer one: every transfer with it ends, its offers go, and nothing of it resumes', async () => {
    const pair = contacts();
    const { net, a, b } = pair;
    // The sender waits on a full channel: the send stays "transferring".
    net.buffered.set(`a>${B}`, maxQueuedBytes + 1);
    const sending = await offerAndAccept(pair, '/docs/big.bin', fileBytes(10 * 65536));
    await vi.advanceTimersByTimeAsync(50);
    a.files.set('/docs/waiting.txt', fileBytes(10));
    await a.mgr.sendOffer(B, '/docs/waiting.txt', null);
    b.files.set('/b/to-a.txt', fileBytes(10));
    await b.mgr.sendOffer(A, '/b/to-a.txt', null);
    await vi.advanceTimersByTimeAsync(0);
    expect(a.mgr.getOffers()).toHaveLength(1);
    const waiting = b.mgr.getOffers().at(-1).fileId;

    a.mgr.endTransfersWith(B);
    expect(Array.from(a.mgr.getTransfers().values()).map((t) => t.status)).toEqual(['error', 'error']);
    expect(a.mgr.getOffers()).toEqual([]);
    expect(a.mgr.pendingSources.size).toBe(0);
    // Late asks of the peer find nothing to send.
    const chunks = net.of('file-chunk', 'a').length;
    await handleFileAcceptMessage(a.context, B, { type: 'file-accept', fileId: waiting });
    await handleResumeTransferMessage(a.context, B, {
      type: 'resume-transfer',
      fileId: sending,
      fileName: 'big.bin',
      fileSize: 10 * 65536,
      fileHash: '',
      receivedChunks: 2,
      totalChunks: 10,
    });
    await settle();
    expect(net.of('file-chunk', 'a')).toHaveLength(chunks);
    expect(net.of('resume-reject', 'a')).toEqual([{ type: 'resume-reject', fileId: sending, reason: 'no-state' }]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('a flood of offers', () => {
  it.each([
    ['report.pdf', 'report.pdf'],
    [`${'a'.repeat(300)}.pdf`, `${'a'.repeat(251)}.pdf`],
    [`${'€'.repeat(100)}.txt`, `${'€'.repeat(83)}.txt`],
    [`${'😀'.repeat(70)}.md`, `${'😀'.repeat(63)}.md`],
    ['x'.repeat(300), 'x'.repeat(255)],
    [`.${'a'.repeat(300)}`, `.${'a'.repeat(254)}`],
    [`a.${'é'.repeat(200)}`, `a.${'é'.repeat(126)}`],
  ])('an offered name %#: cut to 255 bytes of UTF-8 at a character, keeping its extension where it can', (offered, fitted) => {
    expect(fitFileName(offered)).toBe(fitted);
    expect(utf8ByteLength(fitFileName(offered))).toBeLessThanOrEqual(255);
  });

  it('300 offers with names of 200,000 characters: a rate of 10 a second, 20 waiting, short names, small records', async () => {
    const { b } = contacts();
    const name = `${'n'.repeat(200000)}.pdf`;
    // Through the dispatcher, which holds each kind's rate.
    const offer = (key, fields) => handlePeerMessage(b.context, key, JSON.stringify({ type: 'file-offer', fileSize: 10, ...fields }));
    for (let i = 0; i < 300; i += 1) {
      await offer(A, { fileId: `f${i}`, fileName: name });
      if (i % 30 === 29) await vi.advanceTimersByTimeAsync(1000);
    }
    expect(b.metrics.get('webrtc.rate_limited')).toBe(200);
    expect(b.mgr.getOffers()).toHaveLength(maxWaitingOffers);
    expect(b.records).toHaveLength(maxWaitingOffers);
    expect(b.mgr.getOffers().every((o) => o.fileName === `${'n'.repeat(251)}.pdf`)).toBe(true);
    expect(b.log.texts('warn')).toContain(`rejected incoming file offer from ${A.slice(0, 8)}... — 20 of its offers wait already`);
    // An accepted one makes room for one more; an own device waits apart.
    b.mgr.acceptOffer(A, 'f0');
    await vi.advanceTimersByTimeAsync(1000);
    await offer(A, { fileId: 'g1', fileName: 'x' });
    await offer(A, { fileId: 'g2', fileName: 'x' });
    await offer('self:dev-2', { fileId: 'g3', fileName: 'x' });
    expect(b.mgr.getOffers().map((o) => o.fileId).slice(-2)).toEqual(['g1', 'g3']);
  });

  it('an offer whose record would pass the chat limit is refused, with no record', async () => {
    const { b } = contacts();
    const fileId = 'i'.repeat(maxReceivedBodyChars);
    await handleFileOfferMessage(b.context, A, { type: 'file-offer', fileId, fileName: 'x.txt', fileSize: 10 });
    expect(b.mgr.getOffers()).toEqual([]);
    expect(b.records).toEqual([]);
    expect(b.log.texts('warn')).toContain(`rejected incoming file offer from ${A.slice(0, 8)}... — its id is too long`);
    await handleFileOfferMessage(b.context, A, { type: 'file-offer', fileId: 'i'.repeat(1000), fileName: 'x.txt', fileSize: 10 });
    expect(b.records.map((r) => r.body.length <= maxReceivedBodyChars)).toEqual([true]);
  });
});
