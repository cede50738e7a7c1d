// A chat between two real windows (the app under its own X server, with a
// tarnwick-node, in a network namespace of its own like the end-to-end
// tests): A and B are accepted contacts, linked, each with the other's
// conversation open; A types a short message and presses Enter, and the time
// is taken from the Enter key going down in A to the text appearing in B's
// message list. Beside it, in the same run and by turns with the windows,
// two bare web-engine windows (bench/bare-window.mjs) joined by a raw data
// channel do the same work with no application: the Enter in a text area of
// the first sends the text as a JSON message, the second parses it and adds
// it to its page. Each window stamps its own times (one machine, one clock).
// For the app, two stamps in between: A handing the "chat" to its link, and
// B's link delivering it to the page.
// BENCH_CHAT_MESSAGES messages of each kind (default 20), after 3 of warm-up.
// Printed: median, range and how many took over 100 ms, with the one-minute
// load average at the start and at the end.
// Goal: the app's median within 50 ms, none over 100 ms.
import { randomBytes } from 'node:crypto';
import { enterNetworkNamespace } from '../tests/e2e/harness/index.js';
import { inNet, startLinkedPair, stopLinkedPair } from '../tests/e2e/net-window.js';
import { contactRow } from '../tests/e2e/screen-driver.js';
import { closeRawChannel, loadNow, openRawChannel, startBarePair } from './channel-ceiling.mjs';
import { median } from './median.mjs';

await enterNetworkNamespace(import.meta.url);

const count = Number(process.env.BENCH_CHAT_MESSAGES || 20);
const warmUp = 3;
const goalMedianMs = 50;
const goalMaxMs = 100;

// Put on the receiving page: the time each awaited text first shows inside
// `scope` (text content, so that the watch lays nothing out).
function watchShown(page, scope) {
  return page.evaluate((selector) => {
    window.__benchShown = new Map();
    window.__benchAwaited = new Set();
    new MutationObserver(() => {
      if (window.__benchAwaited.size === 0) return;
      const text = document.querySelector(selector)?.textContent ?? '';
      for (const wanted of window.__benchAwaited) {
        if (text.includes(wanted)) {
          window.__benchShown.set(wanted, performance.timeOrigin + performance.now());
          window.__benchAwaited.delete(wanted);
        }
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, scope);
}

// Put on the sending page: the time of each Enter going down.
function stampEnter(page) {
  return page.evaluate(() => {
    window.__benchEnters = [];
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') window.__benchEnters.push(performance.timeOrigin + performance.now());
    }, true);
  });
}

// Types `text` into `field` of `from`, presses Enter and waits for the text
// in `to`: { enterAt, shownAt }.
async function sendAndWatch(from, to, field, text) {
  await to.page.evaluate((t) => window.__benchAwaited.add(t), text);
  await from.page.focus(field);
  await from.page.type(field, text);
  await from.page.keyboard.press('Enter');
  const t0 = Date.now();
  for (;;) {
    const shownAt = await to.page.evaluate((t) => window.__benchShown.get(t) ?? null, text);
    if (shownAt !== null) return { enterAt: await from.page.evaluate(() => window.__benchEnters.at(-1)), shownAt };
    if (Date.now() - t0 > 60000) throw new Error(`"${text}" did not show`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The bare pair: a text area in the first page whose Enter sends its text
// over the raw channel, a list in the second that shows what arrives.
async function prepareBare(bare) {
  await openRawChannel(bare.from, bare.to);
  await bare.from.page.evaluate(() => {
    const field = document.createElement('textarea');
    field.id = 'bench-field';
    document.body.appendChild(field);
    field.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      window.__raw.channel.send(JSON.stringify({ type: 'chat', message: { body: field.value } }));
      field.value = '';
    });
  });
  await bare.to.page.evaluate(() => {
    const list = document.createElement('div');
    list.id = 'bench-list';
    document.body.appendChild(list);
    window.__raw.channel.onmessage = (m) => {
      const row = document.createElement('p');
      row.textContent = JSON.parse(m.data).message.body;
      list.appendChild(row);
    };
  });
  await stampEnter(bare.from.page);
  await watchShown(bare.to.page, '#bench-list');
}

let pair = null;
let bare = null;
try {
  pair = await startLinkedPair({ username: 'bench-chat-a', displayName: 'Alice' }, { username: 'bench-chat-b', displayName: 'Bob' });
  const { alice, A, B } = pair;
  for (const [win, name] of [[A, 'Bob'], [B, 'Alice']]) {
    await (await contactRow(win.page, name)).evaluate((e) => e.click());
    await win.page.waitForSelector(`textarea[aria-label="Message ${name}"]`, { timeout: 60000 });
  }
  const field = 'textarea[aria-label="Message Bob"]';
  await stampEnter(A.page);
  await watchShown(B.page, '[data-testid="message-scroll"]');
  // A's link stamps each "chat" it takes; B's link each text it delivers.
  await A.page.waitForFunction(() => window.__tarnwickTest?.net, { timeout: 30000 });
  await A.page.evaluate(() => {
    window.__benchOnLink = [];
    const proto = window.__tarnwickTest.net.peerConnection.WebRtcPeerConnection.prototype;
    const send = proto.send;
    proto.send = function (text, bytes) {
      if (text.startsWith('{"type":"chat"')) window.__benchOnLink.push(performance.timeOrigin + performance.now());
      return send.call(this, text, bytes);
    };
  });
  await inNet(B, (n, peer) => {
    window.__benchArrived = [];
    const conn = n.run().connMgr.get(peer);
    const deliver = conn.handlers.onMessage;
    conn.handlers.onMessage = (data) => {
      if (typeof data === 'string' && data.startsWith('{"type":"chat"')) window.__benchArrived.push(performance.timeOrigin + performance.now());
      return deliver(data);
    };
  }, alice.peerId);

  bare = await startBarePair();
  await prepareBare(bare);

  const app = [];
  const plain = [];
  const loadAtStart = loadNow();
  for (let i = 0; i < warmUp + count; i += 1) {
    const text = `message ${i} ${randomBytes(4).toString('hex')}`;
    const order = i % 2 ? ['bare', 'app'] : ['app', 'bare'];
    for (const side of order) {
      if (side === 'app') {
        const { enterAt, shownAt } = await sendAndWatch(A, B, field, text);
        const [onLink, arrived] = [await A.page.evaluate(() => window.__benchOnLink.at(-1)), await B.page.evaluate(() => window.__benchArrived.at(-1))];
        if (i >= warmUp) app.push({ total: shownAt - enterAt, onLink: onLink - enterAt, arrived: arrived - enterAt });
      } else {
        const { enterAt, shownAt } = await sendAndWatch(bare.from, bare.to, '#bench-field', text);
        if (i >= warmUp) plain.push({ total: shownAt - enterAt });
      }
      // The receipts, the typing indicator's end and the sync notice go by.
      await new Promise((r) => setTimeout(r, 400));
    }
  }
  const loadAtEnd = loadNow();

  const summary = (list, key) => {
    const xs = list.map((r) => r[key]);
    return `${median(xs).toFixed(1).padStart(6)} ms median  (${Math.min(...xs).toFixed(1)} to ${Math.max(...xs).toFixed(1)} ms; ${xs.filter((x) => x > goalMaxMs).length} of ${xs.length} over ${goalMaxMs} ms)`;
  };
  console.log(`bench/chat: ${count} messages each after ${warmUp} of warm-up, by turns; ${loadAtStart} at the start, ${loadAtEnd} at the end`);
  console.log(`  app, Enter in A to shown in B:        ${summary(app, 'total')}`);
  console.log(`    Enter in A to A's link takes it:    ${summary(app, 'onLink')}`);
  console.log(`    Enter in A to B's link delivers it: ${summary(app, 'arrived')}`);
  console.log(`  bare windows, Enter to shown:         ${summary(plain, 'total')}`);
  const m = median(app.map((r) => r.total));
  const worst = Math.max(...app.map((r) => r.total));
  console.log(
    `  ratio app/bare: ${(m / median(plain.map((r) => r.total))).toFixed(1)}x; goal median <= ${goalMedianMs} ms and none over ${goalMaxMs} ms: ${m <= goalMedianMs && worst <= goalMaxMs ? 'met' : 'NOT met'}`,
  );
} finally {
  if (bare) {
    await closeRawChannel(bare.from, bare.to).catch(() => {});
    await bare.stop();
  }
  if (pair) await stopLinkedPair({ node: pair.node, apps: [pair.A, pair.B], profiles: [pair.alice, pair.bob] });
}
