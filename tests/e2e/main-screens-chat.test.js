// Two new users meet in the main screens of two real windows over a real
// tarnwick-node in this file's namespace (a second node listed by the
// first): they create identities, one copies its id, the other adds it
// typed in capitals, they chat with receipts, typing, replies, reactions,
// edits and deletions, compare safety numbers and search.
// B's window stays in the background (its input goes through the page's own
// events) until the read receipt step brings it forward.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { enterNetworkNamespace, startApps, startNode, stopApps, sleep } from './harness/index.js';
import { defaultNodePort, inNet } from './net-window.js';
import {
  control,
  createIdentity,
  domPress,
  focusWindow,
  hasFocus,
  openConversation,
  pageText,
  press,
  rowId,
  shot,
  typeInto,
  waitStatus,
  waitText,
  xClipboard,
} from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const password = 'correct horse battery';
const contactsList = 'section[aria-label="Contacts"]';
const requests = 'section[aria-label="Pending requests"]';
const sidebar = '[data-testid="sidebar"]';
const main = 'main';

let first;
let second;
let A;
let B;
let alice;
let bob;

before(async () => {
  second = await startNode({ args: ['--version', '0.9.1'] });
  first = await startNode({
    port: defaultNodePort,
    args: ['--version', '2.5.0', '--geo', '51.51,-0.13,London,,GB', '--list-node', second.url],
  });
  [A, B] = await startApps(2);
});

after(async () => {
  await stopApps([A, B]);
  await first?.stop();
  await second?.stop();
});

const identityOf = async (app) => (await app.invoke('get_identity_info', {})).ok;
const composer = (name) => `textarea[aria-label="Message ${name}"]`;
const inRow = (id) => `[id="${id}"]`;

async function say(app, peerName, text) {
  await typeInto(app.page, composer(peerName), text);
  await app.page.keyboard.press('Enter');
}

test('both create identities: the version, the node line and the nodes online', async (t) => {
  await Promise.all([createIdentity(A.page, 'alice', password), createIdentity(B.page, 'bob', password, { dom: true })]);
  [alice, bob] = await Promise.all([identityOf(A), identityOf(B)]);
  for (const [app, name] of [[A, 'a'], [B, 'b']]) {
    await waitText(app.page, 'v1.0.0', { scope: sidebar });
    await waitText(app.page, '2 peers', { scope: sidebar });
    await waitText(app.page, '2 nodes online', { scope: main });
    await shot(t, app.page, `01-${name}-home`);
  }
});

test('B copies its id from the identity strip; its own row reads " (you)"', async (t) => {
  await domPress(B.page, 'Copy peer ID');
  await B.page.waitForSelector('button[title="Copied!"][aria-label="Peer ID copied!"]');
  assert.equal(xClipboard(), bob.public_key);
  assert.equal((await pageText(B.page, contactsList)).includes('bob (you)'), true);
  await shot(t, B.page, '02-b-copied');
});

test('A adds B by an id typed in capitals with blanks; B accepts; both online', async (t) => {
  await press(A.page, 'Add contact', { scope: sidebar });
  const field = 'input[placeholder="64-char hex peer ID"]';
  await typeInto(A.page, field, bob.public_key.slice(0, 63));
  await waitText(A.page, 'Invalid peer ID (must be 64 hex characters)', { scope: sidebar });
  assert.equal(await (await control(A.page, 'Send request')).evaluate((b) => b.disabled), true);
  await shot(t, A.page, '03-a-invalid-id');
  await typeInto(A.page, field, `  ${bob.public_key.toUpperCase()}  `);
  await waitText(A.page, "The peer's hexadecimal public key", { scope: sidebar });
  await A.page.keyboard.press('Enter');
  await waitText(A.page, 'pending', { scope: requests });
  await shot(t, A.page, '03-a-pending');

  // The heading is drawn in capitals; its text is lower-case.
  await B.page.waitForFunction((s) => document.querySelector(`${s} h3`)?.textContent === 'pending requests', { timeout: 60000 }, requests);
  await control(B.page, 'Contacts (1 new)');
  await control(B.page, 'accept', { scope: requests });
  await shot(t, B.page, '03-b-request');

  // The node alone vouches for nothing: its "contact-request" in B's name
  // leaves A's request pending.
  await first.inject(alice.public_key, JSON.stringify({ type: 'contact-request', fromPeerId: bob.public_key, displayName: 'bob' }));
  await sleep(1500);
  await waitText(A.page, 'pending', { scope: requests });
  assert.equal((await pageText(A.page, contactsList)).includes('bob'), false);

  await domPress(B.page, 'accept', { scope: requests });
  for (const [app, name] of [[A, 'bob'], [B, 'alice']]) {
    await app.page.waitForFunction(
      (list, who) => {
        const row = Array.from(document.querySelectorAll(`${list} button`)).find((b) => b.textContent.trim() === who);
        return row?.querySelector('[data-presence="online"]');
      },
      { timeout: 90000 },
      contactsList,
      name,
    );
  }
  await A.page.waitForSelector(requests, { hidden: true });
  await shot(t, A.page, '03-a-contact-online');
  await shot(t, B.page, '03-b-contact-online');
});

let firstId;

test('chat: markup, the link tooltip, typing, "Delivered", "Read" only once B is focused, HTML as text', async (t) => {
  assert.equal(await hasFocus(B.page), false, 'B is in the background');
  await openConversation(A.page, 'bob');
  await openConversation(B.page, 'alice', { dom: true });
  assert.equal(await hasFocus(B.page), false, 'B is in the background');

  await typeInto(A.page, composer('bob'), '**bold** and `code` and [docs](https://example.com/docs)');
  await waitText(B.page, 'alice is typing...');
  await shot(t, B.page, '04-b-typing');
  await A.page.keyboard.press('Enter');

  firstId = await rowId(B.page, 'bold and');
  const shown = await B.page.$eval(inRow(firstId), (row) => ({
    bold: row.querySelector('strong')?.textContent,
    code: row.querySelector('code')?.textContent,
    link: row.querySelector('a') && { text: row.querySelector('a').textContent, title: row.querySelector('a').title, href: row.querySelector('a').href },
  }));
  assert.deepEqual(shown, { bold: 'bold', code: 'code', link: { text: 'docs', title: 'https://example.com/docs', href: 'https://example.com/docs' } });
  assert.equal(await rowId(A.page, 'bold and'), firstId);

  assert.equal(await hasFocus(B.page), false, 'B is in the background');
  await waitStatus(A.page, firstId, 'Delivered to peer');
  await sleep(1500);
  await waitStatus(A.page, firstId, 'Delivered to peer', { timeout: 1000 });
  await shot(t, A.page, '04-a-delivered');
  await focusWindow(B.page);
  await waitStatus(A.page, firstId, 'Read by recipient');
  await shot(t, A.page, '04-a-read');

  const html = '<b>not bold</b> <img src=x onerror="window.__pwned=1">';
  await say(A, 'bob', html);
  const htmlId = await rowId(B.page, 'not bold');
  const row = await B.page.$eval(inRow(htmlId), (r) => ({ text: r.innerText, elements: r.querySelectorAll('b, img').length }));
  assert.ok(row.text.includes(html), row.text);
  assert.equal(row.elements, 0);
  assert.equal(await B.page.evaluate(() => window.__pwned), undefined);
  await shot(t, B.page, '04-b-chat');
});

test('reply, react, edit, delete for everyone and for me', async (t) => {
  await press(B.page, 'Reply to message', { scope: inRow(firstId) });
  await B.page.keyboard.type('sure thing');
  await B.page.keyboard.press('Enter');
  const replyId = await rowId(B.page, 'sure thing');
  for (const app of [A, B]) {
    await app.page.waitForFunction(
      (sel) => document.querySelector(sel)?.innerText.includes('alice: **bold** and `code`'),
      { timeout: 60000 },
      inRow(replyId),
    );
  }

  await press(B.page, 'React to message', { scope: inRow(firstId) });
  await press(B.page, 'React with 👍', { scope: inRow(firstId) });
  await control(A.page, '👍 reaction (1)', { scope: inRow(firstId) });
  await shot(t, A.page, '05-a-reply-reaction');

  await say(A, 'bob', 'see you at 5');
  const editId = await rowId(B.page, 'see you at 5');
  await press(A.page, 'Edit message', { scope: inRow(editId) });
  await typeInto(A.page, 'input[aria-label="Edit message"]', 'see you at 6');
  await A.page.keyboard.press('Enter');
  for (const app of [A, B]) {
    await app.page.waitForFunction(
      (sel) => /see you at 6\s*\(edited\)/.test(document.querySelector(sel)?.innerText ?? ''),
      { timeout: 60000 },
      inRow(editId),
    );
  }

  await say(A, 'bob', 'oops wrong chat');
  const everyone = await rowId(B.page, 'oops wrong chat');
  await say(A, 'bob', 'only mine to forget');
  const mine = await rowId(B.page, 'only mine to forget');
  await press(A.page, 'Delete message', { scope: inRow(everyone) });
  await press(A.page, 'Delete for everyone', { scope: inRow(everyone) });
  await press(A.page, 'Delete message', { scope: inRow(mine) });
  await press(A.page, 'Delete for me', { scope: inRow(mine) });
  for (const app of [A, B]) await app.page.waitForSelector(inRow(everyone), { hidden: true, timeout: 60000 });
  await A.page.waitForSelector(inRow(mine), { hidden: true });
  await sleep(1000);
  assert.ok(await B.page.$(inRow(mine)), 'deleted only on A');
  await shot(t, A.page, '05-a-edited-deleted');
  await shot(t, B.page, '05-b-edited-deleted');
});

test('safety number: the same twelve groups in both windows', async (t) => {
  const numbers = [];
  for (const [app, peer, name] of [[A, 'bob', 'a'], [B, 'alice', 'b']]) {
    await press(app.page, `View peer info for ${peer}`);
    await press(app.page, 'Verify Safety Number');
    const handle = await app.page.waitForFunction(
      () => {
        const text = document.querySelector('[data-testid="safety-number"]')?.innerText.trim() ?? '';
        return /^(\d{5}\s+){11}\d{5}$/.test(text) && text.split(/\s+/).join(' ');
      },
      { timeout: 30000 },
    );
    numbers.push(await handle.jsonValue());
    await shot(t, app.page, `06-${name}-safety-number`);
    await press(app.page, 'Close', { scope: '[role="dialog"]' });
    await press(app.page, 'Close peer info');
  }
  assert.equal(numbers[0], numbers[1]);
});

test('search: a highlighted result; one of another conversation, outside the rendered rows, opens it and outlines the row; "No results found"', async (t) => {
  // A long note-to-self conversation: the match is far from its end.
  const target = await inNet(
    A,
    (n, me, name) => {
      let id = null;
      for (let i = 0; i < 260; i += 1) {
        const record = n.session.createMessage(me, name, me, i === 5 ? 'the word quasar is here' : `note ${i}`);
        n.messageStore.addMessage(record);
        if (i === 5) id = record.id;
      }
      return id;
    },
    alice.public_key,
    'alice',
  );

  await press(A.page, 'Search messages');
  await typeInto(A.page, 'input[aria-label="Search all messages"]', 'bold');
  const result = await A.page.waitForFunction(() => document.querySelector('mark')?.textContent, { timeout: 30000 });
  assert.equal((await result.jsonValue()).toLowerCase(), 'bold');
  await shot(t, A.page, '07-a-search-highlight');

  await typeInto(A.page, 'input[aria-label="Search all messages"]', 'quasar');
  await A.page.waitForFunction(() => document.querySelector('mark')?.textContent === 'quasar', { timeout: 30000 });
  const choice = await A.page.waitForFunction(() => document.querySelector('mark')?.closest('button'));
  await choice.asElement().click();
  await A.page.waitForFunction(
    (sel) => {
      const row = document.querySelector(sel);
      return row && row.style.outline !== '';
    },
    { timeout: 30000, polling: 50 },
    inRow(`msg-${target}`),
  );
  assert.match(await pageText(A.page, 'main h1'), /^alice$/);
  const rendered = await A.page.$$eval('main [id^="msg-"]', (rows) => rows.length);
  assert.ok(rendered < 260, `windowed: ${rendered} rows drawn`);
  await shot(t, A.page, '07-a-search-jump');

  await press(A.page, 'Search messages');
  await typeInto(A.page, 'input[aria-label="Search all messages"]', 'nothing like this');
  await waitText(A.page, 'No results found');
  await shot(t, A.page, '07-a-no-results');
  await press(A.page, 'Close search');
});

test('a new display name: at once in A\'s own row, strip and Settings, Settings closed back to the conversation, and at B with the next message', async (t) => {
  await openConversation(A.page, 'bob');
  const tabs = '[aria-label="Settings tabs"]';
  await press(A.page, 'Settings');
  await press(A.page, 'Account', { scope: tabs });
  await typeInto(A.page, 'input[aria-label="Display name"]', 'Alice Liddell');
  await press(A.page, 'Save');
  await waitText(A.page, 'Saved', { scope: main });
  await waitText(A.page, 'Alice Liddell (you)', { scope: contactsList });
  await waitText(A.page, `Alice Liddell · ${alice.fingerprint}`, { scope: sidebar });
  await shot(t, A.page, '08-a-renamed');
  await press(A.page, 'Close settings');
  await A.page.waitForSelector(composer('bob'), { timeout: 30000 });
  await press(A.page, 'Settings');
  await press(A.page, 'Account', { scope: tabs });
  assert.equal(await A.page.$eval('input[aria-label="Display name"]', (el) => el.value), 'Alice Liddell');
  await press(A.page, 'Settings');
  await A.page.waitForSelector(composer('bob'), { timeout: 30000 });

  await say(A, 'bob', 'call me by my full name');
  await B.page.waitForFunction(
    (list) => Array.from(document.querySelectorAll(`${list} button`)).some((b) => b.textContent.trim() === 'Alice Liddell'),
    { timeout: 60000 },
    contactsList,
  );
  await waitText(B.page, 'Alice Liddell', { scope: 'main h1' });
  await shot(t, B.page, '08-b-renamed');
});
