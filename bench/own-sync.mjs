// The catch-up of a new own device through change sync, in real windows
// (the app under its own X server, with a tarnwick-node, in a network
// namespace of its own like the end-to-end tests). A1 holds BENCH_SYNC_MESSAGES
// stored messages (default 10,000) over 10 conversations, 1,000 of them with
// the contact B, made with tarnwick-cmd; A2 is a fresh profile of the same
// identity. Each run opens A2 on a fresh profile beside A1's window and times
// the catch-up from the own-device link opening until A2 holds every message
// in its store and in its database; BENCH_RUNS runs (default 3) after a
// warm-up. Printed (medians): the seconds, changes per second, request rounds
// and bytes sent; beside them the same export and apply done by tarnwick-cmd
// alone (db_get_changes_since on A1's profile, db_apply_changes on a fresh
// one, the pages read while the ones before are applied and gathered as the
// window gathers its parts), and a plain copy of the same rows (bench-plain-copy:
// the four own-device tables as JSON pages of 2,000 rows through a pipe, one
// transaction per page, into a database opened as the app opens it without
// the extension), with the ratios of the three. The changes are counted as
// A1 sent them and as A1's feed holds them for A2 once the run is over (what
// A2 needed): what was sent beyond that was sent again. Then the time a fresh
// profile of B takes, from its link to A1 opening, to hold the 1,000 messages
// of its conversation among the 10,000. Last, with B's window linked to A1 and
// a caught-up A2 beside it (B keeps its link to A1, so what A2 sends goes
// through A1): the time from A2's Enter in its conversation with B to the
// text shown in B's window, beside the time from A1's Enter to the same,
// the two linked windows, in the same run.
// The windows keep the web engine's GPU block list, as a normal run does:
// on this machine (no GPU) that leaves WebGL off and the network globe a
// still picture. With the list ignored, as the tests of the drawn globe do,
// Mesa's software renderer draws it on the CPU, which took more than a core
// of the two windows during a catch-up (BENCH_SOFTWARE_GL=1 runs the windows
// that way).
// Goals: the own-device catch-up under 3 s and within 5x of the plain copy,
// and within 1.5x of the bare channel; tarnwick-cmd alone within 3x of the
// plain copy; A2's text shown in B within 2 s. The bare channel: two bare
// web-engine windows (bench/bare-window.mjs) joined by a data channel carry
// the very texts A1 sent in the warm-up's catch-up, each parsed on arrival,
// after each run of the windows: what any catch-up in the messages' form
// takes at least. Each figure has the load average of its runs beside it.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { monotonicFactory } from 'ulid';
import { enterNetworkNamespace, prepareProfile, startApp, startNode, unlock, waitFor } from '../tests/e2e/harness/index.js';
import { recordSends, takeSends } from '../tests/e2e/net-window.js';
import { contactRow } from '../tests/e2e/screen-driver.js';
import { startTarnwickCmd } from '../apps/client/src/testing/tarnwick-cmd.js';
import { maxGatheredChanges } from '../apps/client/src/lib/sync/change-applying.js';
import { channelCeiling, loadNow, loadTexts, startBarePair } from './channel-ceiling.mjs';

await enterNetworkNamespace(import.meta.url);

const total = Number(process.env.BENCH_SYNC_MESSAGES || 10000);
const runs = Number(process.env.BENCH_RUNS || 3);
const withContact = Math.min(1000, Math.floor(total / 10));
const conversations = 10;
const softwareGl = process.env.BENCH_SOFTWARE_GL === '1';
const goalSeconds = 3;
const goalPlainRatio = 5;
const goalCoresRatio = 3;
const goalBareRatio = 1.5;
const plainCopyBinary = join(dirname(process.env.TARNWICK_BIN ?? 'build/bin/tarnwick'), 'bench-plain-copy');
if (!existsSync(plainCopyBinary)) {
  throw new Error(`${plainCopyBinary} is missing: build it with make bench (or cmake -DTARNWICK_BENCH=ON, target bench-plain-copy)`);
}
const relayGoalSeconds = 2;
const ownTables = ['messages', 'contacts', 'deleted_contacts', 'message_reactions'];
// What a serve lets wait on the channel (lib/sync/change-serving.js).
const serveQueueBytes = 2 * 1048576;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const now = () => process.hrtime.bigint();
const seconds = (t0, t1 = now()) => Number(t1 - t0) / 1e9;
const hex = (bytes) => randomBytes(bytes).toString('hex');

// The envelope of the pair `core`'s identity forms with `peer`.
async function sealFor(core, peer, text) {
  const key = await core.invoke('x25519_public_key_of_peer', { peerId: peer });
  return core.invoke('encrypt_for_peer', { remoteX25519PublicHex: key, remotePeerId: peer, plaintext: text });
}

// A1's history: sealed-looking bodies (the hex of 20 to 300 characters
// sealed), A's own ones delivered, as after real use. The conversation with
// B is sealed for real, each body by its sender: a contact's catch-up keeps
// only what opens with the pair's key.
async function fill(a1, b) {
  const core = startTarnwickCmd({ dataDir: a1.dataDir });
  const bCore = startTarnwickCmd({ dataDir: b.dataDir });
  try {
    await core.invoke('unlock_identity', { password: a1.password, username: null });
    await bCore.invoke('unlock_identity', { password: b.password, username: null });
    await core.invoke('db_add_contact', { peerId: b.peerId, displayName: b.displayName, status: 'accepted', direction: 'outgoing' });
    const others = Array.from({ length: conversations - 1 }, () => hex(32));
    const newId = monotonicFactory();
    const start = Date.now() - 30 * 24 * 3600 * 1000;
    const own = [];
    const pending = [];
    for (let i = 0; i < total; i += 1) {
      const peer = i % 10 === 0 && i / 10 < withContact ? b.peerId : others[i % others.length];
      const outgoing = i % 4 < 2;
      const timestamp = start + i * 1000;
      const id = newId(timestamp);
      if (outgoing) own.push(id);
      const text = hex(30 + Math.floor(Math.random() * 140));
      const body = peer !== b.peerId ? hex(60 + Math.floor(Math.random() * 280)) : outgoing ? await sealFor(core, b.peerId, text) : await sealFor(bCore, a1.peerId, text);
      const message = {
        id,
        senderPeerId: outgoing ? a1.peerId : peer,
        senderName: outgoing ? a1.displayName : 'Someone',
        recipientPeerId: outgoing ? peer : a1.peerId,
        body,
        timestamp,
        encrypted: true,
        messageType: 'text',
        senderDeviceId: outgoing ? 'bench-device' : '',
      };
      pending.push(core.invoke('db_add_message', { message }));
    }
    await Promise.all(pending);
    for (let i = 0; i < own.length; i += 1000) await core.invoke('db_mark_delivered_batch', { ids: own.slice(i, i + 1000), status: 2 });
    const withB = (await core.invoke('db_get_all_messages', {})).filter((m) => m.senderPeerId === b.peerId || m.recipientPeerId === b.peerId);
    return withB.length;
  } finally {
    await Promise.all([core.stop(), bCore.stop()]);
  }
}

// The same pages through tarnwick-cmd alone, as the windows run them: A1's
// export read page after page while the pages before are applied to a fresh
// profile of the identity, the pages that came while an apply ran going in
// together (at most maxGatheredChanges, as the window gathers its parts),
// each call followed by the save of how far it got, until the feed is empty.
async function cmdCatchUp(a1) {
  const target = prepareProfile({ username: a1.username, displayName: a1.displayName });
  const source = startTarnwickCmd({ dataDir: a1.dataDir });
  const sink = startTarnwickCmd({ dataDir: target.dataDir });
  try {
    const siteId = await sink.invoke('db_get_site_id', {});
    let rounds = 0;
    let changes = 0;
    const pages = [];
    let ended = false;
    let wake = null;
    const t0 = now();
    const reading = (async () => {
      for (let since = 0; ; ) {
        const page = await source.invoke('db_get_changes_since', { peerSiteId: siteId, sinceVersion: since, tables: ownTables });
        if (page.length === 0) ended = true;
        else {
          // As the window hands them over: each change as the array of its fields.
          pages.push(page.map((c) => [c.table, c.pk, c.cid, c.val, c.colVersion, c.dbVersion, c.siteId, c.cl, c.seq]));
          since = page[page.length - 1].dbVersion;
          rounds += 1;
        }
        wake?.();
        if (ended) return;
      }
    })();
    for (;;) {
      if (pages.length === 0 && !ended) await new Promise((resolve) => (wake = resolve));
      if (pages.length === 0) break;
      const fields = [];
      while (pages.length > 0 && (fields.length === 0 || fields.length + pages[0].length <= maxGatheredChanges)) fields.push(...pages.shift());
      await sink.invoke('db_apply_changes', { changes: fields, purgeScope: null });
      await sink.invoke('db_save_cr_sync_state', { peerId: 'self:bench', siteId, lastSeenVersion: fields[fields.length - 1][5] });
      changes += fields.length;
    }
    await reading;
    const s = seconds(t0);
    const stats = await sink.invoke('db_get_data_stats', {});
    if (stats.totalMessages !== total) throw new Error(`tarnwick-cmd applied ${stats.totalMessages} of ${total} messages`);
    return { s, rounds, changes };
  } finally {
    await Promise.all([source.stop(), sink.stop()]);
    rmSync(target.dataDir, { recursive: true, force: true });
  }
}

// A1's rows copied plainly into a fresh database, as bench-plain-copy times it.
function plainCopy(a1) {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-plain-copy-'));
  try {
    const quoted = (p) => `'${p.replaceAll("'", "'\\''")}'`;
    const out = execFileSync('bash', ['-c', `set -o pipefail; ${quoted(plainCopyBinary)} read ${quoted(join(a1.dataDir, 'tarnwick.db'))} | ${quoted(plainCopyBinary)} write ${quoted(join(dir, 'copy.db'))}`], {
      encoding: 'utf8',
    });
    const m = /plain copy: (\d+) rows in (\d+) pages, ([\d.]+) s/.exec(out);
    if (!m) throw new Error(`bench-plain-copy said: ${out}`);
    return { s: Number(m[3]), rows: Number(m[1]), pages: Number(m[2]) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// How many distinct changes A1's feed holds for the device of `siteId`, read
// page by page from A1's window once a run is over: what that device needed.
// A run's changes sent (counted by the send counter as they went) beyond it
// were sent again.
const feedFor = (app, siteId) =>
  app.page.evaluate(async (site, tables) => {
    let since = 0;
    let count = 0;
    for (;;) {
      const page = await window.__TARNWICK_IPC__.invoke('db_get_changes_since', { peerSiteId: site, sinceVersion: since, tables });
      if (page.length === 0) return count;
      count += page.length;
      since = page[page.length - 1].dbVersion;
    }
  }, siteId, ownTables);

// Opens a window on the profile with the send counter, and resolves the time
// its data channel to a key matching `linkPattern` opened, beside the app.
async function openCounted(profile, linkPattern) {
  const app = await startApp({ dataDir: profile.dataDir, webgl: softwareGl });
  await recordSends(app);
  let openedAt = null;
  app.page.on('console', (msg) => {
    if (openedAt === null && linkPattern.test(msg.text())) openedAt = now();
  });
  await unlock(app, profile.password);
  return { app, opened: () => openedAt };
}

const sentBy = takeSends;

// From now on until takeOwnTexts, the window keeps every text its
// own-device links send: the warm-up's catch-up, for the bare channel.
function keepOwnTexts(app) {
  return app.page.evaluate(() => {
    const proto = window.__tarnwickTest.net.peerConnection.WebRtcPeerConnection.prototype;
    const send = proto.send;
    window.__ownTexts = [];
    proto.send = function (text, bytes) {
      const ok = send.call(this, text, bytes);
      if (ok && window.__ownTexts && String(this.remotePeerId).startsWith('self:')) window.__ownTexts.push(text);
      return ok;
    };
  });
}

// The texts kept, a few MiB at a time (one DevTools message each); the
// window keeps no more.
async function takeOwnTexts(app) {
  const texts = [];
  for (;;) {
    const batch = await app.page.evaluate(() => {
      const out = [];
      let size = 0;
      while (window.__ownTexts.length > 0 && size < 4 * 1048576) {
        const text = window.__ownTexts.shift();
        out.push(text);
        size += text.length;
      }
      return out;
    });
    if (batch.length === 0) break;
    texts.push(...batch);
  }
  await app.page.evaluate(() => {
    window.__ownTexts = null;
  });
  return texts;
}

// A closed window's link must be gone on A1's side before the next window of
// that identity opens, or A1 would wait on the old one. `key` is a
// connection key, or "self:" for any own device.
function linkGone(app, key) {
  return waitFor(
    () =>
      app.page.evaluate(
        (k) => !Array.from(window.__tarnwickTest.network.context().connectedPeerIds).some((c) => (k === 'self:' ? c.startsWith(k) : c === k)),
        key,
      ),
    'the old link gone at A1',
    { timeout: 120000, interval: 100 },
  );
}

// Polls the window until its store holds `count` messages of the conversations
// with `peers` and its database `count` messages in all.
function holdsAll(app, me, peers, count) {
  return waitFor(
    () =>
      app.page.evaluate(
        async (own, list, n) => {
          const net = window.__tarnwickTest.network;
          let held = 0;
          for (const p of list) held += net.messageStore.getConversationIds(own, p).length;
          if (held < n) return false;
          const stats = await window.__TARNWICK_IPC__.invoke('db_get_data_stats', {});
          return stats.totalMessages >= n;
        },
        me,
        peers,
        count,
      ),
    `${count} messages held`,
    { timeout: 300000, interval: 25 },
  );
}

const node = await startNode({ port: 9000 });
const a1 = prepareProfile({ username: 'bench-sync-ann', displayName: 'Ann' });
const b = prepareProfile({ username: 'bench-sync-ben', displayName: 'Ben' });
const made = [a1];
let a1Window = null;
try {
  let t0 = now();
  const contactCount = await fill(a1, b);
  console.log(`own-sync: made ${total} messages in ${conversations} conversations (${contactCount} with B) in ${seconds(t0).toFixed(1)} s`);

  const cmd = [];
  const plain = [];
  for (let i = 0; i <= runs; i += 1) {
    const r = await cmdCatchUp(a1);
    const p = plainCopy(a1);
    if (i > 0) {
      cmd.push({ ...r, load: loadNow() });
      plain.push(p);
    }
  }

  const { app } = await openCounted(a1, /^$/);
  a1Window = app;
  await waitFor(() => app.page.evaluate(() => window.__tarnwickTest.network.run()?.discoveryClient?.isRegistered === true), 'A1 registered', { timeout: 60000 });
  // The conversations' peers, read from A1's history.
  const core = startTarnwickCmd({ dataDir: a1.dataDir });
  let peers;
  try {
    await core.invoke('unlock_identity', { password: a1.password, username: null });
    const rows = await core.invoke('db_get_all_messages', {});
    peers = Array.from(new Set(rows.map((r) => (r.senderPeerId === a1.peerId ? r.recipientPeerId : r.senderPeerId))));
  } finally {
    await core.stop();
  }

  const own = [];
  const bare = await startBarePair();
  let bareBytes = 0;
  try {
    await keepOwnTexts(app);
    for (let i = 0; i <= runs; i += 1) {
      const a2 = prepareProfile({ username: a1.username, displayName: a1.displayName });
      made.push(a2);
      await sentBy(app);
      const { app: second, opened } = await openCounted(a2, /data channel open with self:/);
      try {
        await holdsAll(second, a1.peerId, peers, total);
        const done = now();
        if (opened() === null) throw new Error('no own-device link line');
        const fromA1 = (await sentBy(app)).filter(([key]) => key.startsWith('self:'));
        const fromA2 = (await sentBy(second)).filter(([key]) => key.startsWith('self:'));
        const sent = fromA1.filter(([, type]) => type === 'cr-sync-response').reduce((n, [, , , changes]) => n + changes, 0);
        const distinct = await feedFor(app, await second.page.evaluate(() => window.__TARNWICK_IPC__.invoke('db_get_site_id', {})));
        const bytes = [...fromA1, ...fromA2].reduce((n, [, , size]) => n + size, 0);
        const run = {
          s: seconds(opened(), done),
          load: loadNow(),
          rounds: fromA2.filter(([, type]) => type === 'cr-sync-request').length,
          changes: sent,
          distinct,
          bytes,
        };
        if (i > 0) own.push(run);
      } finally {
        await second.stop();
      }
      await linkGone(app, 'self:');
      // A1's texts of the warm-up, between the bare windows after each run,
      // queued as a serve queues them.
      if (i === 0) bareBytes = await loadTexts(bare.from, await takeOwnTexts(app));
      else Object.assign(own.at(-1), { channel: await channelCeiling(bare.from, bare.to, { form: 'texts', queueBytes: serveQueueBytes }), channelLoad: loadNow() });
    }
  } finally {
    await bare.stop();
  }

  const contact = [];
  for (let i = 0; i <= runs; i += 1) {
    const b2 = prepareProfile({ username: b.username, displayName: b.displayName });
    made.push(b2);
    const seed = startTarnwickCmd({ dataDir: b2.dataDir });
    try {
      await seed.invoke('unlock_identity', { password: b2.password, username: null });
      await seed.invoke('db_add_contact', { peerId: a1.peerId, displayName: a1.displayName, status: 'accepted', direction: 'outgoing' });
    } finally {
      await seed.stop();
    }
    await sentBy(app);
    const { app: bWindow, opened } = await openCounted(b2, new RegExp(`data channel open with ${a1.peerId.slice(0, 8)}`));
    try {
      await waitFor(
        () => bWindow.page.evaluate((me, peer, n) => window.__tarnwickTest.network.messageStore.getConversationIds(me, peer).length >= n, b.peerId, a1.peerId, contactCount),
        `${contactCount} messages at B`,
        { timeout: 300000, interval: 25 },
      );
      const done = now();
      const asked = (await sentBy(bWindow)).filter(([key, type]) => key === a1.peerId && type === 'cr-sync-request').length;
      if (i > 0) contact.push({ s: seconds(opened(), done), rounds: asked, load: loadNow() });
    } finally {
      await bWindow.stop();
    }
    await linkGone(app, b.peerId);
  }

  // A2's Enter to the text in B's window, with B's link on A1; beside it
  // A1's Enter to the same. Each window stamps the times itself (one clock:
  // the same machine): the sender the Enter key going down, B the text
  // appearing in its list.
  const a2 = prepareProfile({ username: a1.username, displayName: a1.displayName });
  made.push(a2);
  const seedB = startTarnwickCmd({ dataDir: b.dataDir });
  try {
    await seedB.invoke('unlock_identity', { password: b.password, username: null });
    await seedB.invoke('db_add_contact', { peerId: a1.peerId, displayName: a1.displayName, status: 'accepted', direction: 'outgoing' });
  } finally {
    await seedB.stop();
  }
  const { app: bWindow } = await openCounted(b, /^$/);
  let a2Window = null;
  const relay = [];
  const direct = [];
  try {
    const linked = (win, key) =>
      waitFor(() => win.page.evaluate((k) => window.__tarnwickTest.network.context().connectedPeerIds.has(k), key), `a link to ${key.slice(0, 8)}`, { timeout: 120000, interval: 50 });
    await Promise.all([linked(app, b.peerId), linked(bWindow, a1.peerId)]);
    ({ app: a2Window } = await openCounted(a2, /^$/));
    await holdsAll(a2Window, a1.peerId, peers, total);
    await waitFor(() => a2Window.page.evaluate((k) => window.__tarnwickTest.network.context().linkedElsewhere.has(k), b.peerId), 'A2 told that A1 holds the link', {
      timeout: 60000,
      interval: 50,
    });
    // A conversation opened from the contact list; its composer is named
    // after the name the history gives the peer.
    const composers = new Map();
    const openChat = async (win, row) => {
      await (await contactRow(win.page, row)).evaluate((e) => e.click());
      const box = await win.page.waitForSelector('textarea[aria-label^="Message "]', { timeout: 60000 });
      composers.set(win, `textarea[aria-label="${await box.evaluate((e) => e.getAttribute('aria-label'))}"]`);
    };
    await openChat(bWindow, a1.displayName);
    for (const win of [app, a2Window]) {
      await openChat(win, b.displayName);
      await win.page.evaluate(() => {
        document.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') window.__enterAt = Date.now();
        }, true);
      });
    }
    await bWindow.page.evaluate(() => {
      window.__shownAt = new Map();
      new MutationObserver(() => {
        const text = document.querySelector('[data-testid="message-scroll"]')?.innerText ?? '';
        for (const wanted of window.__awaited ?? []) if (!window.__shownAt.has(wanted) && text.includes(wanted)) window.__shownAt.set(wanted, Date.now());
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    const timeTo = async (win, text) => {
      await bWindow.page.evaluate((t) => {
        window.__awaited = [...(window.__awaited ?? []), t];
      }, text);
      const box = composers.get(win);
      await win.page.focus(box);
      await win.page.type(box, text);
      await win.page.keyboard.press('Enter');
      await waitFor(() => bWindow.page.evaluate((t) => window.__shownAt.has(t), text), `"${text}" shown in B`, { timeout: 60000, interval: 20 });
      const [enterAt, shownAt] = [await win.page.evaluate(() => window.__enterAt), await bWindow.page.evaluate((t) => window.__shownAt.get(t), text)];
      return (shownAt - enterAt) / 1000;
    };
    for (let i = 0; i <= runs; i += 1) {
      const viaA1 = await timeTo(a2Window, `from A2 ${i} ${hex(4)}`);
      const linkedPair = await timeTo(app, `from A1 ${i} ${hex(4)}`);
      if (i > 0) {
        relay.push({ s: viaA1, load: loadNow() });
        direct.push({ s: linkedPair });
      }
    }
  } finally {
    await a2Window?.stop();
    await bWindow.stop();
  }

  const m = (list, key) => median(list.map((r) => r[key]));
  const range = (list, key) => {
    const xs = list.map((r) => r[key]);
    return `${Math.min(...xs).toFixed(2)} to ${Math.max(...xs).toFixed(2)}`;
  };
  // The loads the runs of a figure were taken at.
  const loads = (list, key = 'load') => list.map((r) => r[key].replace('load ', '')).join(', ');
  const ownS = m(own, 's');
  const cmdS = m(cmd, 's');
  const plainS = m(plain, 's');
  const channelS = m(own, 'channel');
  const applied = m(own, 'distinct');
  console.log(
    `own-sync: medians of ${runs} runs each, after a warm-up (ranges in brackets, the load average of each run after them); windows ${softwareGl ? 'with WebGL on the software renderer' : 'as a normal run (GPU block list kept)'}`,
  );
  console.log(
    `  own device, windows:    ${ownS.toFixed(2).padStart(6)} s  ${(applied / ownS).toFixed(0).padStart(7)} changes/s` +
      `  ${String(m(own, 'rounds')).padStart(4)} request rounds  ${(m(own, 'bytes') / 1048576).toFixed(1).padStart(6)} MiB sent  (${range(own, 's')} s; load ${loads(own)})`,
  );
  console.log(
    `  tarnwick-cmd alone:     ${cmdS.toFixed(2).padStart(6)} s  ${(m(cmd, 'changes') / cmdS).toFixed(0).padStart(7)} changes/s` +
      `  ${String(m(cmd, 'rounds')).padStart(4)} pages  (${range(cmd, 's')} s; load ${loads(cmd)})`,
  );
  console.log(
    `  plain copy of the rows: ${plainS.toFixed(2).padStart(6)} s  ${m(plain, 'rows')} rows in ${m(plain, 'pages')} pages, one transaction each  (${range(plain, 's')} s; run beside tarnwick-cmd)`,
  );
  console.log(
    `  bare channel:           ${channelS.toFixed(2).padStart(6)} s  two bare windows carrying A1's ${(bareBytes / 1048576).toFixed(1)} MiB of texts of the warm-up, each parsed (${(bareBytes / channelS / 1e6).toFixed(1)} MB/s)  (${range(own, 'channel')} s; load ${loads(own, 'channelLoad')})`,
  );
  console.log(
    `  tarnwick-cmd / plain copy: ${(cmdS / plainS).toFixed(1)}x (goal <= ${goalCoresRatio}x: ${cmdS / plainS <= goalCoresRatio ? 'met' : 'NOT met'}); windows / bare channel: ${(ownS / channelS).toFixed(2)}x (goal <= ${goalBareRatio}x: ${ownS / channelS <= goalBareRatio ? 'met' : 'NOT met'})`,
  );
  console.log(
    `  windows / plain copy: ${(ownS / plainS).toFixed(1)}x; windows / tarnwick-cmd: ${(ownS / cmdS).toFixed(1)}x; bare channel / plain copy: ${(channelS / plainS).toFixed(1)}x;` +
      ` windows / bare channel run by run: ${own.map((r) => (r.s / r.channel).toFixed(2)).join(', ')}`,
  );
  const sentAgain = own.map((r) => r.changes - r.distinct);
  console.log(
    `  changes: ${m(own, 'changes')} sent and applied, ${applied} of them distinct: ${Math.min(...sentAgain)} to ${Math.max(...sentAgain)} a run` +
      ` sent again (a serve's tail, asked for while it was still coming); tarnwick-cmd's pages held ${m(cmd, 'changes')}`,
  );
  console.log(`  a contact's ${contactCount} messages among the ${total}: ${m(contact, 's').toFixed(2)} s, ${m(contact, 'rounds')} request rounds (load ${loads(contact)})`);
  const relayS = m(relay, 's');
  const directS = m(direct, 's');
  console.log(
    `  A2's Enter to the text in B, B linked to A1: ${relayS.toFixed(2)} s; A1's Enter to the same (linked windows): ${directS.toFixed(2)} s;` +
      ` ratio ${(relayS / directS).toFixed(1)}x (load ${loads(relay)})`,
  );
  console.log(`  goal: own-device catch-up under ${goalSeconds} s: ${ownS < goalSeconds ? 'met' : 'not met'}`);
  console.log(`  goal: own-device catch-up within ${goalPlainRatio}x of the plain copy: ${ownS / plainS <= goalPlainRatio ? 'met' : 'not met'}`);
  console.log(`  goal: A2's text shown in B within ${relayGoalSeconds} s: ${relayS <= relayGoalSeconds ? 'met' : 'not met'}`);
} finally {
  await a1Window?.stop();
  await node.stop();
  for (const p of [...made, b]) rmSync(p.dataDir, { recursive: true, force: true });
}
