// The start-up gate, the setup screen and the unlock screen in the real window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { enterNetworkNamespace, prepareProfile, startApp, tempDir } from './harness/index.js';

await enterNetworkNamespace(import.meta.url);

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const shots = process.env.TARNWICK_E2E_SHOTS ?? join(root, 'build', 'e2e-screenshots');
mkdirSync(shots, { recursive: true });

const profiles = [];
function profile() {
  const dir = tempDir();
  profiles.push(dir);
  return dir;
}
after(() => {
  for (const dir of profiles) rmSync(dir, { recursive: true, force: true });
});

async function shot(t, page, name) {
  const path = join(shots, `${name}.png`);
  await page.screenshot({ path });
  t.diagnostic(`screenshot: ${path}`);
}

const text = (page) => page.evaluate(() => document.body.innerText);

async function waitForText(page, wanted, timeout = 30000) {
  await page.waitForFunction((w) => document.body.innerText.includes(w), { timeout }, wanted);
}

async function waitForPath(page, path, timeout = 30000) {
  await page.waitForFunction((p) => location.pathname === p, { timeout }, path);
}

async function fill(page, label, value) {
  const sel = `input[aria-label="${label}"]`;
  await page.click(sel, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  if (value) await page.type(sel, value);
}

const submitDisabled = (page) => page.$eval('button[type="submit"]', (b) => b.disabled);

const username = 'e2e-user';
const password = 'correct horse battery';

test('first run: landing, form checks, identity creation, and unlock after a restart', async (t) => {
  const dir = profile();
  let app = await startApp({ dataDir: dir });
  try {
    const { page } = app;
    await waitForPath(page, '/setup');
    await waitForText(page, 'Peer to peer comms system');
    assert.match(await text(page), /Same credentials = same identity on any device/);
    await shot(t, page, 'setup-landing');

    await page.click('button');
    await page.waitForSelector('input[aria-label="Username"]');
    // No node answers on the build's default address here: offline.
    await waitForText(page, 'offline');
    await shot(t, page, 'setup-form');

    await fill(page, 'Username', username);
    await fill(page, 'Password', 'short');
    await waitForText(page, 'Password must be at least 12 characters (7 more needed)');
    assert.equal(await submitDisabled(page), true);

    // A deny-listed password in another letter case is still refused.
    await fill(page, 'Password', 'PASSWORD1234');
    await fill(page, 'Confirm password', 'PASSWORD1234');
    await waitForText(page, 'Too common');
    await page.click('button[type="submit"]');
    await waitForText(page, 'That password is too common — choose a stronger one');
    await shot(t, page, 'setup-too-common');

    await fill(page, 'Password', password);
    await fill(page, 'Confirm password', `${password}x`);
    await waitForText(page, "Passwords don't match");
    assert.equal(await submitDisabled(page), true);
    await page.$eval('form', (f) => f.requestSubmit());
    await waitForText(page, 'Passwords do not match');
    await shot(t, page, 'setup-mismatch');

    await fill(page, 'Confirm password', password);
    await waitForText(page, 'Strong');
    await page.click('button[type="submit"]');
    await waitForPath(page, '/', 60000);
    await page.waitForSelector('[data-testid="main-layout"]');
    assert.equal(await app.invoke('is_unlocked', {}).then((r) => r.ok), true);
    assert.deepEqual(await app.invoke('has_stored_username', {}), { ok: true });
    await shot(t, page, 'main-frame');
    await app.stop();

    app = await startApp({ dataDir: dir });
    await waitForPath(app.page, '/unlock');
    await waitForText(app.page, 'Enter your password to unlock your identity.');
    assert.equal(await app.page.$('input[aria-label="Username"]'), null);
    assert.match(await text(app.page), /1 known node\b/);
    await shot(t, app.page, 'unlock');

    await fill(app.page, 'Password', 'not the password at all');
    await app.page.click('button[type="submit"]');
    await waitForText(app.page, 'Wrong password', 60000);
    await shot(t, app.page, 'unlock-wrong-password');

    await fill(app.page, 'Password', password);
    await app.page.click('button[type="submit"]');
    await waitForPath(app.page, '/', 60000);
    await app.page.waitForSelector('[data-testid="main-layout"]');
  } finally {
    await app.stop();
  }
});

test('a legacy plaintext key shows the migration form, and "Encrypt & Unlock" protects it', async (t) => {
  const dir = profile();
  writeFileSync(join(dir, 'identity.key'), randomBytes(32), { mode: 0o600 });
  const app = await startApp({ dataDir: dir });
  try {
    const { page } = app;
    await waitForPath(page, '/unlock');
    await waitForText(page, 'Set a password to encrypt your identity key.');
    await waitForText(page, 'Encrypt & Unlock');
    // Behind the form, the network's still picture (the drawn globe has its
    // own test, in globe.test.js).
    await page.waitForSelector('[data-testid="globe-still"]', { timeout: 30000 });
    await shot(t, page, 'unlock-migrate');

    // No stored user name: the form asks for it too.
    await page.waitForSelector('input[aria-label="Username"]');
    await page.click('button[type="submit"]');
    await waitForText(page, 'Username cannot be empty');

    // The new password is asked twice, under the rules of the setup; a
    // refusal leaves the old key where it is.
    await fill(page, 'Username', username);
    await fill(page, 'Password', 'short');
    await page.click('button[type="submit"]');
    await waitForText(page, 'Password must be at least 12 characters');
    await fill(page, 'Password', password);
    await fill(page, 'Confirm password', `${password}x`);
    await page.click('button[type="submit"]');
    await waitForText(page, 'Passwords do not match');
    assert.deepEqual(await app.invoke('needs_migration', {}), { ok: true });
    await shot(t, page, 'unlock-migrate-mismatch');

    await fill(page, 'Confirm password', password);
    await page.click('button[type="submit"]');
    await waitForPath(page, '/', 60000);
    await page.waitForSelector('[data-testid="main-layout"]');
    assert.deepEqual(await app.invoke('needs_migration', {}), { ok: false });
  } finally {
    await app.stop();
  }
});

const showsSetup = (page) => page.evaluate(() => document.body.innerText.includes('Peer to peer comms system'));

test('after creating an identity, neither Back nor the setup address shows the setup again', async (t) => {
  const app = await startApp({ dataDir: profile() });
  try {
    const { page } = app;
    await waitForPath(page, '/setup');
    await page.click('button');
    await fill(page, 'Username', username);
    await fill(page, 'Password', password);
    await fill(page, 'Confirm password', password);
    await page.click('button[type="submit"]');
    await page.waitForSelector('[data-testid="main-layout"]', { timeout: 60000 });
    const made = await app.invoke('get_identity_info', {});
    assert.ok(made.ok?.public_key, JSON.stringify(made));

    // The setup's entry was replaced: there is nothing to go back to.
    await page.goBack();
    await waitForPath(page, '/');
    assert.equal(await showsSetup(page), false);
    assert.equal(await page.evaluate(() => history.length), 1);

    // An entry for the setup address (as a Back to an older one would give)
    // goes on to the main view, with the session and identity as they were.
    await page.evaluate(() => {
      history.pushState(null, '', '/setup');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await waitForPath(page, '/');
    await page.waitForSelector('[data-testid="main-layout"]');
    assert.equal(await showsSetup(page), false);
    assert.deepEqual(await app.invoke('get_identity_info', {}), made);
    assert.deepEqual(await app.invoke('is_unlocked', {}), { ok: true });
    await shot(t, page, 'setup-address-after-identity');
  } finally {
    await app.stop();
  }
});

// Where the form stands in its scrolling area, scrolled to the top: a
// negative top is cut off out of reach.
const formPlace = (page) =>
  page.evaluate(() => {
    const form = document.querySelector('form');
    const area = form.parentElement;
    area.scrollTop = 0;
    const top = form.getBoundingClientRect().top - area.getBoundingClientRect().top;
    area.scrollTop = area.scrollHeight;
    const button = form.querySelector('button[type="submit"]').getBoundingClientRect();
    const reach = button.bottom <= area.getBoundingClientRect().bottom + 1;
    area.scrollTop = 0;
    return { top, scrolls: area.scrollHeight > area.clientHeight, reach };
  });

test('in a short window the setup and unlock forms scroll from their top instead of losing it', async (t) => {
  const short = { width: 768, height: 260 };
  const fresh = await startApp({ dataDir: profile() });
  try {
    const { page } = fresh;
    await waitForPath(page, '/setup');
    await page.setViewport(short);
    await page.click('button');
    await page.waitForSelector('input[aria-label="Username"]');
    const place = await formPlace(page);
    assert.ok(place.top >= 0, JSON.stringify(place));
    assert.ok(place.scrolls && place.reach, JSON.stringify(place));
    await shot(t, page, 'setup-form-short-window');
  } finally {
    await fresh.stop();
  }

  const made = prepareProfile({ username, password, dataDir: profile() });
  const app = await startApp({ dataDir: made.dataDir });
  try {
    const { page } = app;
    await waitForPath(page, '/unlock');
    await page.setViewport(short);
    await page.waitForSelector('input[aria-label="Password"]');
    const place = await formPlace(page);
    assert.ok(place.top >= 0, JSON.stringify(place));
    assert.ok(place.scrolls && place.reach, JSON.stringify(place));
    await shot(t, page, 'unlock-short-window');
  } finally {
    await app.stop();
  }
});
