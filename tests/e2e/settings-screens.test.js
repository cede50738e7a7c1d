// The settings screen in one real window, on a profile made with
// tarnwick-cmd (10 messages, 3 of them encrypted, one crash report): the
// Data tab counts them, each of the seven tabs in both themes (a
// screenshot each under build/test-output/screens/), a build without a
// release server refuses to check for updates and offers no retry, clearing
// the messages (it says how far that reaches) reads 0 at once, "Copy" of the peer id
// reaches the X clipboard, and "Confirm reset" lands on the setup screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, runCommands, startApp, unlock } from './harness/index.js';
import { press, shot, waitText, xClipboard } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const tabs = ['General', 'Account', 'AI Agent', 'Notifications', 'Audio', 'Network', 'Data'];
const view = '[data-testid="settings-view"]';
let profile;
let app;

function seedProfile() {
  const peer = 'b2'.repeat(32);
  const start = Date.now() - 3600000;
  const messages = Array.from({ length: 10 }, (_, i) => ({
    id: `01J0000000000000000000000${i}`,
    senderPeerId: i % 2 ? peer : profile.peerId,
    senderName: i % 2 ? 'bob' : profile.displayName,
    recipientPeerId: i % 2 ? profile.peerId : peer,
    body: i < 3 ? `01${'00'.repeat(40)}` : `message ${i}`,
    timestamp: start + i * 1000,
    encrypted: i < 3,
    messageType: 'text',
  }));
  const report = { id: 'crash-1', timestamp: Math.floor(start / 1000), error: 'boom', stack: 'at x', appVersion: '1.0.0', os: 'linux', source: 'app' };
  const answers = runCommands(profile.dataDir, [
    ['unlock_identity', { password: profile.password }],
    ...messages.map((message) => ['db_add_message', { message }]),
    ['db_add_crash_report', { report }],
  ]);
  for (const a of answers) assert.ok('ok' in a, JSON.stringify(a));
}

async function openTab(name) {
  await press(app.page, name, { scope: '[aria-label="Settings tabs"]' });
  await app.page.waitForFunction(
    (n) => [...document.querySelectorAll('[aria-label="Settings tabs"] button')].some((b) => b.textContent === n && b.getAttribute('aria-current') === 'page'),
    {},
    name,
  );
}

before(async () => {
  profile = prepareProfile({ username: 'e2e-settings' });
  seedProfile();
  app = await startApp({ dataDir: profile.dataDir });
  await unlock(app, profile.password);
  await press(app.page, 'Settings');
  await app.page.waitForSelector(view);
});

after(async () => {
  await app?.stop();
  if (profile) rmSync(profile.dataDir, { recursive: true, force: true });
});

test('the Data tab counts what the profile holds', async () => {
  await openTab('Data');
  await waitText(app.page, 'messages stored', { scope: view });
  const text = await app.page.$eval(view, (el) => el.innerText);
  assert.match(text, /10\s*messages stored/);
  assert.match(text, /Encrypted at rest\s*3 \(30%\)/);
  assert.match(text, /Schema version\s*v30/);
  assert.match(text, /Crash reports\s*1/);
  assert.match(text, /1 report\b/);
});

test('the seven tabs in the dark and the light theme', async (t) => {
  for (const theme of ['dark', 'light']) {
    for (const tab of tabs) {
      await openTab(tab);
      await shot(t, app.page, `settings-${tab.toLowerCase().replace(' ', '-')}-${theme}`);
    }
    await openTab('General');
    await press(app.page, 'Light mode');
    await app.page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, {}, theme === 'light');
  }
});

test('"Check for updates" in a build without a release server says so and offers nothing to retry', async (t) => {
  await openTab('General');
  const updates = 'section[aria-label="Updates"]';
  await press(app.page, 'Check for updates', { scope: updates });
  await waitText(app.page, 'updates are not configured for this build', { scope: updates });
  assert.equal(await app.page.$$eval(`${updates} button`, (buttons) => buttons.length), 0);
  await app.page.$eval(updates, (el) => el.scrollIntoView({ block: 'center' }));
  await shot(t, app.page, 'settings-updates-not-configured');
});

test('"Delete all messages" says how far it reaches, and the counts read 0 at once', async (t) => {
  await openTab('Data');
  await waitText(app.page, /10\s*messages stored/, { scope: view });
  const manage = 'section[aria-label="Manage data"]';
  await waitText(app.page, 'Your other devices clear theirs too when they next sync with this one; your contacts keep their copies.', { scope: manage });
  await waitText(app.page, 'For this device only.', { scope: manage });
  await press(app.page, 'Delete all messages', { scope: manage });
  await press(app.page, 'Confirm', { scope: manage });
  await app.page.waitForFunction(
    (s) => /(^|\n)0\s*messages stored/.test(document.querySelector(s)?.innerText ?? ''),
    { timeout: 60000, polling: 100 },
    view,
  );
  const text = await app.page.$eval(view, (el) => el.innerText);
  assert.match(text, /Text messages\s*0/);
  await shot(t, app.page, 'settings-data-cleared');
});

test('"Copy" puts the peer id on the X clipboard', async () => {
  await openTab('Account');
  await press(app.page, 'Copy', { scope: view });
  await waitText(app.page, 'Copied', { scope: view });
  assert.equal(xClipboard(), profile.peerId);
});

test('"Confirm reset" forgets the identity and lands on the setup screen', async () => {
  await openTab('Account');
  await press(app.page, 'Reset identity');
  await press(app.page, 'Confirm reset');
  await app.page.waitForFunction(() => location.pathname === '/setup', { timeout: 60000 });
  const [has] = runCommands(profile.dataDir, [['has_identity', {}]]);
  assert.deepEqual(has, { ok: false });
});
