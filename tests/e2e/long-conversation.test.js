// One window on a conversation of 1,000 messages, written into the profile
// with tarnwick-cmd before the window starts: the list opens at the newest
// message with only the newest read in, reads older ones as it is scrolled
// up (the rows in view staying where they are), draws a window of rows
// between spacers once it is long, follows the scrolling, and scrolling to
// the top brings the first message into view. Deleting the newest message at
// the bottom leaves the list one row shorter, in place, and a window narrowed
// to 400 px keeps the newest message in view. After a restart, a search finds
// a message not read in yet, and choosing it reads the conversation back to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { enterNetworkNamespace, prepareProfile, repoRoot, seedConversation, startApp, unlock, waitFor } from './harness/index.js';
import { press, typeInto, widthOverride } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const count = 1000;
const shots = join(repoRoot, 'build', 'test-output', 'screens');
mkdirSync(shots, { recursive: true });
const bodyOf = (i) => `line ${String(i + 1).padStart(4, '0')} of the long conversation`;
const peer = { peerId: randomBytes(32).toString('hex'), displayName: 'Long Talk' };

let profile;
let app;
let ids;

before(async () => {
  profile = prepareProfile({ username: 'long-conversation', displayName: 'Reader' });
  ids = seedConversation(profile, peer, count, { body: bodyOf });
  app = await startApp({ dataDir: profile.dataDir });
  await unlock(app, profile.password);
});

after(async () => {
  await app?.stop();
  if (profile) rmSync(profile.dataDir, { recursive: true, force: true });
});

async function shot(t, name) {
  const path = join(shots, `${name}.png`);
  await app.page.screenshot({ path });
  t.diagnostic(`screenshot: ${path}`);
}

// The rows drawn in the list, the spacers' heights, and which of the given
// message ids have a row and which of those lie inside the list's viewport.
function listState(wanted) {
  return app.page.evaluate((ids) => {
    const scroller = document.querySelector('[data-testid="message-scroll"]');
    const box = scroller.getBoundingClientRect();
    const rows = [...scroller.querySelectorAll('[id^="msg-"]')];
    const spacers = [...scroller.querySelectorAll('[aria-hidden="true"]')].filter((e) => e.style.height);
    const place = (id) => {
      const row = document.getElementById(`msg-${id}`);
      if (!row) return 'absent';
      const r = row.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom ? 'in view' : 'drawn';
    };
    return {
      rows: rows.length,
      firstDrawn: rows[0]?.id.slice(4),
      spacers: spacers.map((e) => parseFloat(e.style.height)),
      at: Object.fromEntries(ids.map((id) => [id, place(id)])),
      scrollTop: scroller.scrollTop,
    };
  }, wanted);
}

const rowText = (id) => app.page.$eval(`#msg-${id}`, (row) => row.innerText);

async function openContact(name) {
  const contact = await app.page.waitForSelector(`[data-testid="sidebar"] button ::-p-text(${name})`, { timeout: 30000 });
  await contact.click();
}

const newestInView = (list) => waitFor(async () => (await listState([list.at(-1)])).at[list.at(-1)] === 'in view', 'the newest message in view');

test('the conversation opens at its newest message with only its newest rows drawn', async (t) => {
  await openContact(peer.displayName);
  const newest = ids.at(-1);
  await newestInView(ids);

  const state = await listState([ids[0], ids[count / 2], newest]);
  assert.ok(state.rows > 0 && state.rows < 200, `${state.rows} rows drawn of ${count}`);
  assert.deepEqual(state.at, { [ids[0]]: 'absent', [ids[count / 2]]: 'absent', [newest]: 'in view' });
  assert.match(await rowText(newest), new RegExp(bodyOf(count - 1)));
  await shot(t, 'long-conversation-newest');
});

// The window drawn for 1,000 rows must not outlive the row it ended with.
test('deleting the newest message for me at the bottom leaves the one before it newest', async (t) => {
  const { page } = app;
  const newest = ids.at(-1);
  const row = await page.$(`#msg-${newest}`);
  await row.hover();
  await page.click(`#msg-${newest} button[aria-label="Delete message"]`);
  const forMe = await page.waitForSelector(`#msg-${newest} ::-p-text(Delete for me)`);
  await forMe.click();
  ids.pop();
  await waitFor(async () => (await listState([newest])).at[newest] === 'absent', 'the deleted row gone');
  await newestInView(ids);
  assert.equal(await page.evaluate(() => document.body.innerText.includes('Something went wrong')), false);
  assert.match(await rowText(ids.at(-1)), new RegExp(bodyOf(count - 2)));
  await shot(t, 'long-conversation-deleted-newest');
});

test('narrowed to 400 px at the newest message, the list stays at it as its rows wrap anew', async (t) => {
  const narrow = await widthOverride(app.page);
  try {
    await newestInView(ids);
    await narrow.set(400);
    await waitFor(async () => (await app.page.evaluate(() => innerWidth)) === 400, 'the page 400 px wide');
    // The newest row ends at the list's bottom edge, not below it.
    await waitFor(
      () =>
        app.page.evaluate((id) => {
          const box = document.querySelector('[data-testid="message-scroll"]').getBoundingClientRect();
          const row = document.getElementById(`msg-${id}`)?.getBoundingClientRect();
          return Boolean(row) && row.bottom <= box.bottom + 1 && row.bottom > box.top;
        }, ids.at(-1)),
      'the newest row at the bottom of the narrowed list',
      { timeout: 10000 },
    );
    await shot(t, 'long-conversation-narrow-newest');
  } finally {
    await narrow.clear();
  }
  await newestInView(ids);
});

// The first row whose bottom lies inside the list's viewport.
const topRowInView = () =>
  app.page.evaluate(() => {
    const box = document.querySelector('[data-testid="message-scroll"]').getBoundingClientRect();
    const row = [...document.querySelectorAll('[data-testid="message-scroll"] [id^="msg-"]')].find((r) => r.getBoundingClientRect().bottom > box.top);
    return row?.id.slice(4) ?? null;
  });

test('scrolled up, older messages come in above the rows in view, which stay in view', async (t) => {
  const { page } = app;
  // Rows wrapped anew (the window narrowed before) settle first.
  let height = -1;
  await waitFor(async () => {
    const now = await page.$eval('[data-testid="message-scroll"]', (el) => el.scrollHeight);
    const still = now === height;
    height = now;
    return still;
  }, 'the list at a height of its own', { interval: 300 });
  // At the top of what was read in: its first row, the oldest held, on top.
  const oldest = (await listState([])).firstDrawn;
  assert.ok(ids.indexOf(oldest) > 0, `the first row drawn is message ${ids.indexOf(oldest)}`);
  await page.evaluate(() => {
    document.querySelector('[data-testid="message-scroll"]').scrollTop = 0;
  });
  // The rows before it come in (a spacer stands for them above the window
  // drawn), and the list shows what it showed, give or take the few rows
  // that the window's estimate of row heights can be off by.
  await waitFor(async () => (await listState([])).spacers.length > 0, 'older rows read in above');
  await new Promise((r) => setTimeout(r, 500));
  const state = await listState([]);
  const shown = ids.indexOf(await topRowInView());
  assert.ok(Math.abs(shown - ids.indexOf(oldest)) <= 5, `message ${shown} on top, message ${ids.indexOf(oldest)} was`);
  assert.ok(state.scrollTop > 0, `scrolled to ${state.scrollTop}`);
  assert.ok(state.rows < 200, `${state.rows} rows drawn`);
  await shot(t, 'long-conversation-older-in');
});

test('scrolling up reads on to the first message, and the window follows the scrolling', async (t) => {
  const { page } = app;
  const scroller = await page.$('[data-testid="message-scroll"]');
  const box = await scroller.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);

  // Up with the wheel, as a reader would, until the list stops.
  const first = ids[0];
  await waitFor(async () => {
    await page.mouse.wheel({ deltaY: -4000 });
    return (await listState([first])).at[first] === 'in view';
  }, 'the first message in view', { timeout: 60000, interval: 200 });

  const top = await listState([first, ids.at(-1)]);
  assert.equal(top.scrollTop, 0);
  assert.equal(top.at[ids.at(-1)], 'absent');
  assert.ok(top.rows < 200, `${top.rows} rows drawn`);
  assert.match(await rowText(first), new RegExp(bodyOf(0)));
  await shot(t, 'long-conversation-first');

  // Half way down the whole conversation: rows of the middle, neither end.
  await page.evaluate(() => {
    const el = document.querySelector('[data-testid="message-scroll"]');
    el.scrollTop = el.scrollHeight / 2 - el.clientHeight / 2;
  });
  const middle = await waitFor(async () => {
    const s = await listState([ids[0], ids.at(-1)]);
    const at = ids.indexOf(s.firstDrawn);
    return s.at[ids[0]] === 'absent' && s.at[ids.at(-1)] === 'absent' && at > 100 && at < count - 100 && s;
  }, 'a window of rows from the middle');
  assert.ok(middle.rows < 200, `${middle.rows} rows drawn`);
  assert.equal(middle.spacers.length, 2, `spacers: ${middle.spacers}`);
  await shot(t, 'long-conversation-middle');
});

test('after a restart a search finds a message not read in yet; choosing it reads the conversation back to it', async (t) => {
  await app.stop();
  app = await startApp({ dataDir: profile.dataDir });
  await unlock(app, profile.password);
  const { page } = app;
  await openContact(peer.displayName);
  await newestInView(ids);
  const wanted = ids[10];
  assert.equal((await listState([wanted])).at[wanted], 'absent');

  await press(page, 'Search messages');
  await typeInto(page, 'input[aria-label="Search all messages"]', 'line 0011');
  await page.waitForFunction(() => document.querySelector('mark')?.textContent === 'line 0011', { timeout: 30000 });
  const choice = await page.waitForFunction(() => document.querySelector('mark')?.closest('button'));
  await choice.asElement().click();
  await page.waitForFunction(
    (id) => {
      const row = document.getElementById(`msg-${id}`);
      return row && row.style.outline !== '';
    },
    { timeout: 30000, polling: 50 },
    wanted,
  );
  const state = await listState([wanted]);
  assert.equal(state.at[wanted], 'in view');
  assert.ok(state.rows < 200, `${state.rows} rows drawn`);
  await shot(t, 'long-conversation-search-jump');
});
