// The conversation view in the real window (the app under its own X server,
// in a network namespace of its own like the end-to-end tests). One profile
// holds three conversations written with tarnwick-cmd: 200 messages, 20,000
// messages, and 2,000 sealed ones from a peer whose key is pinned. Each is
// opened from the home view BENCH_RUNS times (default 3), in turn:
//   open     from the click on the contact to the frame after the newest row
//            shows in the list (for the sealed one: with its plaintext)
//   append   from the Enter of the composer to the frame after the sent
//            message's row shows (the row is then deleted for me again, so
//            the conversation keeps its size)
//   JS heap  after two garbage collections, the conversation open
// The first open of the sealed conversation, which decrypts every record
// through the bridge, is printed apart; later ones read the cached plaintexts.
// Then typing a short message into the composer, beside a plain text area on
// the same page: layouts and script a key press. Then the decryption rate of
// decrypt_from_peer through the page's bridge, one call after another as the
// view makes them, and parseInline run in the window's script engine on the
// lines of bench/parse-inline.
// Goals: open and append of 20,000 (and of 2,000 sealed) within 3x of 200;
// a hostile line within 10x of the plain one.
//
// BENCH_SCREENS_LARGE   messages of the large conversation (default 20000)
import { readFileSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { enterNetworkNamespace, prepareProfile, runCommands, seedConversation, startApp, unlock } from '../tests/e2e/harness/index.js';
import { LENGTH, hostileLines, plainLine } from './inline-lines.js';
import { median } from './median.mjs';

await enterNetworkNamespace(import.meta.url);

const runs = Number(process.env.BENCH_RUNS || 3);
const largeCount = Number(process.env.BENCH_SCREENS_LARGE || 20000);
const goalOpen = 3;
const goalInline = 10;

const elapsedS = (t0) => (Number(process.hrtime.bigint() - t0) / 1e9).toFixed(1);
const bodyOf = (i) => `message ${i + 1}: the quick brown fox jumps over the lazy dog`;

// Put on the page once (as source: DevTools evaluation is not bound by the
// page's script policy): the row of message `id`, or the first row holding
// `text`, when it shows that text inside the list's viewport; else null.
const inViewSource = `window.__benchInView = (id, text) => {
  const scroller = document.querySelector('[data-testid="message-scroll"]');
  const row = id ? document.getElementById('msg-' + id) : [...(scroller?.querySelectorAll('[id^="msg-"]') ?? [])].find((r) => r.innerText.includes(text));
  if (!scroller || !row || !row.innerText.includes(text)) return null;
  const box = scroller.getBoundingClientRect();
  const r = row.getBoundingClientRect();
  return r.bottom > box.top && r.top < box.bottom ? row : null;
}`;

async function openConversation(page, name, lastId, lastText) {
  return page.evaluate(
    async (contactName, id, text) => {
      const inView = window.__benchInView;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const button = [...document.querySelectorAll('[data-testid="sidebar"] button')].find((b) => b.textContent.includes(contactName));
      if (!button) throw new Error(`no contact row for ${contactName}`);
      const t0 = performance.now();
      button.click();
      while (!inView(id, text)) {
        await frame();
        if (performance.now() - t0 > 300000) throw new Error(`${contactName}: the newest row did not show`);
      }
      await frame();
      return performance.now() - t0;
    },
    name,
    lastId,
    lastText,
  );
}

async function closeConversation(page) {
  await page.click('button[aria-label="Close conversation"]');
  await page.waitForFunction(() => !document.querySelector('[data-testid="message-scroll"]'));
}

let appended = 0;
async function appendOne(page, peerName) {
  const text = `appended ${(appended += 1)} at ${Date.now()}`;
  const field = `textarea[aria-label="Message ${peerName}"]`;
  await page.type(field, text);
  await page.evaluate((sel) => {
    const el = document.querySelector(sel);
    window.__benchEnter = null;
    el.addEventListener('keydown', (e) => { if (e.key === 'Enter') window.__benchEnter = performance.now(); }, { capture: true, once: true });
  }, field);
  await page.keyboard.press('Enter');
  const ms = await page.evaluate(
    async (wanted) => {
      const inView = window.__benchInView;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const t1 = performance.now();
      while (!inView(null, wanted)) {
        await frame();
        if (performance.now() - t1 > 60000) throw new Error('the appended message did not show');
      }
      await frame();
      return performance.now() - window.__benchEnter;
    },
    text,
  );
  // Deleted again (for me), so that the conversation keeps its size.
  await page.evaluate(
    async (wanted) => {
      const { id } = window.__benchInView(null, wanted);
      document.querySelector(`#${id} button[aria-label="Delete message"]`).click();
      const forMe = () => [...document.querySelectorAll(`#${id} button`)].find((b) => b.textContent.trim() === 'Delete for me');
      for (let i = 0; i < 600 && !forMe(); i++) await new Promise((r) => requestAnimationFrame(r));
      forMe().click();
    },
    text,
  );
  await page.waitForFunction((wanted) => ![...document.querySelectorAll('[id^="msg-"]')].some((r) => r.innerText.includes(wanted)), {}, text);
  return ms;
}

// Typing `text` key by key into the field `selector`: layouts and
// milliseconds of script a key press, from the page's own counters. The
// field is emptied afterwards, outside the count.
async function typingCost(page, cdp, selector, text) {
  const counters = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  await page.focus(selector);
  const before = await counters();
  await page.type(selector, text);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const after = await counters();
  await page.click(selector, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  return {
    layouts: (after.LayoutCount - before.LayoutCount) / text.length,
    scriptMs: ((after.ScriptDuration - before.ScriptDuration) * 1000) / text.length,
  };
}

async function heapBytes(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
}

// decrypt_from_peer over every sealed record the peer sent in the
// conversation (the reader's own open only with decrypt_own_for_peer), one
// call after another through the page's bridge: messages a second.
async function decryptionRate(page, peerId, peerX25519) {
  return page.evaluate(
    async (peer, key) => {
      const ipc = window.__TARNWICK_IPC__;
      const all = await ipc.invoke('db_get_all_messages', {});
      const sealed = all.filter((m) => m.encrypted && m.senderPeerId === peer);
      const t0 = performance.now();
      for (const m of sealed) await ipc.invoke('decrypt_from_peer', { remoteX25519PublicHex: key, remotePeerId: peer, ciphertextHex: m.body });
      const ms = performance.now() - t0;
      return { count: sealed.length, ms };
    },
    peerId,
    peerX25519,
  );
}

// parseInline of the interface's own source, run in the window's engine:
// median milliseconds per line. The page's clock is coarse (0.1 ms), so each
// sample times ten calls.
async function inlineTimes(page) {
  const source = readFileSync(new URL('../apps/client/src/components/messages/markup.js', import.meta.url), 'utf8').replace(/^export /gm, '');
  const lines = { plain: plainLine, ...hostileLines };
  return page.evaluate(
    `(() => {
      ${source}
      const lines = ${JSON.stringify(lines)};
      const times = {};
      for (const [name, line] of Object.entries(lines)) {
        for (let i = 0; i < 3; i++) parseInline(line);
        const runs = [];
        for (let i = 0; i < 15; i++) {
          const t = performance.now();
          for (let k = 0; k < 10; k++) parseInline(line);
          runs.push((performance.now() - t) / 10);
        }
        runs.sort((a, b) => a - b);
        times[name] = runs[7];
      }
      return times;
    })()`,
  );
}

const reader = prepareProfile({ username: 'bench-screens', displayName: 'Reader' });
const sealedPeer = prepareProfile({ username: 'bench-screens-peer', displayName: 'Sealed Peer' });
const conversations = [
  { key: 'small', label: '200 messages', peer: { peerId: randomBytes(32).toString('hex'), displayName: 'Small Talk' }, count: 200 },
  { key: 'large', label: `${largeCount} messages`, peer: { peerId: randomBytes(32).toString('hex'), displayName: 'Large Talk' }, count: largeCount },
  { key: 'sealed', label: '2000 sealed', peer: sealedPeer, count: 2000, sealed: true },
];

let app;
try {
  const t0 = process.hrtime.bigint();
  for (const c of conversations) {
    c.ids = seedConversation(reader, c.peer, c.count, { body: bodyOf, sealed: c.sealed });
    c.lastText = bodyOf(c.count - 1);
  }
  console.log(`bench/screens: wrote ${conversations.map((c) => c.label).join(', ')} in ${elapsedS(t0)} s`);
  const [, sealedKey] = runCommands(reader.dataDir, [
    ['unlock_identity', { password: reader.password }],
    ['x25519_public_key_of_peer', { peerId: sealedPeer.peerId }],
  ]);

  app = await startApp({ dataDir: reader.dataDir, env: { TARNWICK_TEST_HOOKS: '' } });
  const { page } = app;
  // A view that breaks shows its error card, and the next step waits in vain: say why.
  page.on('console', (msg) => {
    if (msg.text().includes('uncaught error')) console.log(`  page: ${msg.text().split('\n')[0]}`);
  });
  await unlock(app, reader.password);
  await page.waitForFunction(
    (names) => names.every((n) => [...document.querySelectorAll('[data-testid="sidebar"] button')].some((b) => b.textContent.includes(n))),
    { timeout: 120000 },
    conversations.map((c) => c.peer.displayName),
  );
  await new Promise((r) => setTimeout(r, 2000));
  await page.evaluate(inViewSource);
  const cdp = await page.target().createCDPSession();
  await cdp.send('HeapProfiler.enable');
  const homeHeap = await heapBytes(cdp);

  const results = Object.fromEntries(conversations.map((c) => [c.key, { open: [], append: [], heap: [] }]));
  let firstSealedOpen = null;
  for (let run = 0; run <= runs; run += 1) {
    for (const c of conversations) {
      const open = await openConversation(page, c.peer.displayName, c.ids.at(-1), c.lastText);
      if (c.sealed && firstSealedOpen === null) firstSealedOpen = open;
      const append = await appendOne(page, c.peer.displayName);
      const heap = await heapBytes(cdp);
      // The first round warms up (the first sealed open is kept apart above).
      if (run > 0) {
        results[c.key].open.push(open);
        results[c.key].append.push(append);
        results[c.key].heap.push(heap);
      }
      await closeConversation(page);
    }
  }

  const m = (key, what) => median(results[key][what]);
  const mib = (b) => (b / 1048576).toFixed(1);
  console.log(`bench/screens: medians of ${runs} runs after a warm-up round`);
  console.log(`  ${'conversation'.padEnd(26)} ${'open'.padStart(10)} ${'append'.padStart(10)} ${'JS heap'.padStart(12)}`);
  console.log(`  ${'home view (none open)'.padEnd(26)} ${''.padStart(10)} ${''.padStart(10)} ${mib(homeHeap).padStart(8)} MiB`);
  for (const c of conversations) {
    console.log(
      `  ${c.label.padEnd(26)} ${m(c.key, 'open').toFixed(0).padStart(7)} ms ${m(c.key, 'append').toFixed(0).padStart(7)} ms ${mib(m(c.key, 'heap')).padStart(8)} MiB`,
    );
  }
  console.log(`  ${'2000 sealed, first open'.padEnd(26)} ${firstSealedOpen.toFixed(0).padStart(7)} ms   (every record decrypted through the bridge)`);
  const ratio = (key, what) => m(key, what) / m('small', what);
  const verdict = (r, goal) => `${r.toFixed(2)}x (goal: within ${goal}x): ${r <= goal ? 'met' : 'NOT met'}`;
  for (const key of ['large', 'sealed']) {
    const label = conversations.find((c) => c.key === key).label;
    console.log(`  ratio ${label}/200, open: ${verdict(ratio(key, 'open'), goalOpen)}`);
    console.log(`  ratio ${label}/200, append: ${verdict(ratio(key, 'append'), goalOpen)}`);
  }
  console.log(`  ratio 2000 sealed first open/200 open: ${verdict(firstSealedOpen / m('small', 'open'), goalOpen)}`);

  // The composer while typing a short message, beside a plain text area
  // (no script of its own) put on the same page, the same keys.
  await cdp.send('Performance.enable');
  const small = conversations.find((c) => c.key === 'small');
  await openConversation(page, small.peer.displayName, small.ids.at(-1), small.lastText);
  await page.evaluate(() => {
    const plain = document.createElement('textarea');
    plain.id = 'bench-plain-field';
    plain.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:40px;z-index:1000';
    document.body.appendChild(plain);
  });
  const typing = { composer: [], plain: [] };
  const message = 'see you at the station at half past nine';
  for (let run = 0; run <= runs; run += 1) {
    const composer = await typingCost(page, cdp, `textarea[aria-label="Message ${small.peer.displayName}"]`, message);
    const plain = await typingCost(page, cdp, '#bench-plain-field', message);
    if (run > 0) {
      typing.composer.push(composer);
      typing.plain.push(plain);
    }
  }
  await page.evaluate(() => document.getElementById('bench-plain-field').remove());
  await closeConversation(page);
  const perKey = (side, what) => median(typing[side].map((t) => t[what]));
  console.log(`  typing a ${message.length}-character message, a key press (medians):`);
  for (const [side, label] of [['composer', 'the composer'], ['plain', 'a plain text area']]) {
    console.log(`    ${label.padEnd(26)} ${perKey(side, 'layouts').toFixed(2).padStart(6)} layouts ${perKey(side, 'scriptMs').toFixed(2).padStart(7)} ms of script`);
  }

  const rate = await decryptionRate(page, sealedPeer.peerId, sealedKey.ok);
  console.log(
    `  decryption through the bridge: ${rate.count} records in ${rate.ms.toFixed(0)} ms, ` +
      `${((rate.count * 1000) / rate.ms).toFixed(0)} messages/s (${((rate.ms * 1000) / rate.count).toFixed(0)} µs each)`,
  );

  const inline = await inlineTimes(page);
  console.log(`  parseInline in the window, ${LENGTH}-character lines, median of 15:`);
  console.log(`    plain line                 ${inline.plain.toFixed(2).padStart(8)} ms`);
  let worst = 0;
  for (const name of Object.keys(hostileLines)) {
    const r = inline[name] / inline.plain;
    worst = Math.max(worst, r);
    console.log(`    ${name.padEnd(26)} ${inline[name].toFixed(2).padStart(8)} ms   ${r.toFixed(2)}x plain`);
  }
  console.log(`  ratio hostile/plain (worst): ${verdict(worst, goalInline)}`);
} finally {
  await app?.stop();
  for (const p of [reader, sealedPeer]) rmSync(p.dataDir, { recursive: true, force: true });
}
