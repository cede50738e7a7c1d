// Driving the main screens of real windows the way a person does: finding
// controls by the names the screens give them, clicking and typing, reading
// what is shown, and a screenshot per step under build/test-output/screens/.
//
// Two kinds of input. `press`/`typeInto` go through the DevTools input
// domain, as a person's mouse and keyboard would; the window then has the
// focus (and keeps it). `domPress`/`domType` fire the page's own events and
// leave the focus where it is, for a window that must stay in the
// background until `focusWindow` brings it forward.
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot, tempDir } from './harness/index.js';

export const shotsDir = join(repoRoot, 'build', 'test-output', 'screens');

const waitMs = 60000;

// Straight through the DevTools protocol: puppeteer's own screenshot brings
// the page to the front first, which would give a background window focus.
export async function shot(t, page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const path = join(shotsDir, `${name}.png`);
  const session = await page.createCDPSession();
  try {
    const { data } = await session.send('Page.captureScreenshot', { format: 'png' });
    writeFileSync(path, Buffer.from(data, 'base64'));
  } finally {
    await session.detach();
  }
  t?.diagnostic(`screenshot: ${path}`);
}

export const pageText = (page, scope = 'body') =>
  page.evaluate((s) => document.querySelector(s)?.innerText ?? '', scope);

// Waits until the text under `scope` includes `wanted` (a string or a
// RegExp), or no longer does with { gone: true }.
export async function waitText(page, wanted, { scope = 'body', gone = false, timeout = waitMs } = {}) {
  const pattern = wanted instanceof RegExp ? { source: wanted.source, flags: wanted.flags } : null;
  const waiting = page.waitForFunction(
    (w, p, s, g) => {
      const text = document.querySelector(s)?.innerText ?? '';
      const has = p ? new RegExp(p.source, p.flags).test(text) : text.includes(w);
      return g ? !has : has;
    },
    { timeout, polling: 100 },
    String(wanted),
    pattern,
    scope,
    gone,
  );
  try {
    await waiting;
  } catch (err) {
    const shown = (await pageText(page, scope)).slice(0, 400);
    throw new Error(`${err.message}: ${gone ? 'still' : 'no'} ${JSON.stringify(String(wanted))} in ${scope}, which shows ${JSON.stringify(shown)}`);
  }
}

// The first control under `scope` (a CSS selector) whose accessible name
// (aria-label, else title) or whole visible text is `name`.
export async function control(page, name, { scope = 'body', timeout = waitMs } = {}) {
  const handle = await page.waitForFunction(
    (n, s) => {
      const root = document.querySelector(s);
      if (!root) return null;
      for (const el of root.querySelectorAll('button, a, [role="button"], input, textarea')) {
        const label = el.getAttribute('aria-label') ?? el.getAttribute('title');
        if (label === n || el.textContent.trim() === n) return el;
      }
      return null;
    },
    { timeout, polling: 100 },
    name,
    scope,
  );
  return handle.asElement();
}

export async function press(page, name, options) {
  const el = await control(page, name, options);
  await el.click();
}

export async function domPress(page, name, options) {
  const el = await control(page, name, options);
  await el.evaluate((e) => e.click());
}

// The sidebar's contact row of `name` (its name part, whatever badges follow).
export async function contactRow(page, name, { timeout = waitMs } = {}) {
  const handle = await page.waitForFunction(
    (n) => {
      for (const row of document.querySelectorAll('section[aria-label="Contacts"] button')) {
        if (row.querySelector('.truncate')?.textContent === n) return row;
      }
      return null;
    },
    { timeout, polling: 100 },
    name,
  );
  return handle.asElement();
}

// Opens the conversation with `name` from the sidebar; `dom` as for domPress.
export async function openConversation(page, name, { dom = false } = {}) {
  const row = await contactRow(page, name);
  if (dom) await row.evaluate((e) => e.click());
  else await row.click();
  await page.waitForSelector(`textarea[aria-label="Message ${name}"]`, { timeout: waitMs });
}

// Types into a field as a keyboard would (after clearing it).
export async function typeInto(page, selector, text) {
  await page.waitForSelector(selector, { timeout: waitMs });
  await page.click(selector, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  if (text) await page.type(selector, text);
}

// Sets a field's text through the page's input event, as React reads it.
export async function domType(page, selector, text) {
  await page.waitForSelector(selector, { timeout: waitMs });
  await page.$eval(
    selector,
    (el, value) => {
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    },
    text,
  );
}

// The window gets the focus (and the page its focus and blur events) as if
// the user had brought it forward.
export async function focusWindow(page) {
  const session = await page.createCDPSession();
  await session.send('Emulation.setFocusEmulationEnabled', { enabled: true });
  await session.detach();
}

export const hasFocus = (page) => page.evaluate(() => document.hasFocus());

// The page as if the window were `width` px wide, through `set(width)`, until
// `clear()`. One DevTools session holds the override: only it can lift it.
export async function widthOverride(page) {
  const session = await page.createCDPSession();
  const height = await page.evaluate(() => innerHeight);
  return {
    set: (width) => session.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false }),
    async clear() {
      await session.send('Emulation.clearDeviceMetricsOverride');
      await session.detach();
    },
  };
}

// The new identity of a first run, through the setup screen.
export async function createIdentity(page, username, password, { dom = false } = {}) {
  await page.waitForFunction(() => location.pathname === '/setup' && document.body.innerText.includes('Enter'), { timeout: waitMs });
  const [click, type] = dom ? [domPress, domType] : [press, typeInto];
  await click(page, 'Enter');
  await type(page, 'input[aria-label="Username"]', username);
  await type(page, 'input[aria-label="Password"]', password);
  await type(page, 'input[aria-label="Confirm password"]', password);
  await click(page, 'Create Identity');
  await page.waitForSelector('[data-testid="main-layout"]', { timeout: waitMs });
}

// Answers the file or folder dialog that `app`'s window shows (Qt's own
// dialog under Xvfb) the way a person would: it is given the keyboard focus,
// the path is typed into its name field and Return pressed.
export async function answerFileDialog(app, path, { timeout = waitMs } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    let ids = [];
    try {
      ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '.'], { timeout: 5000 })
        .toString()
        .split('\n')
        .filter(Boolean);
    } catch {
      /* none yet */
    }
    // The dialog is the window of the app that is not the main one.
    const dialog = ids.find((id) => execFileSync('xdotool', ['getwindowname', id]).toString().trim() !== 'tarnwick');
    if (dialog) {
      execFileSync('xdotool', ['windowfocus', '--sync', dialog]);
      execFileSync('xdotool', ['type', '--delay', '20', path]);
      execFileSync('xdotool', ['key', 'Return']);
      return;
    }
    if (Date.now() > end) throw new Error(`no file dialog of the app within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// What the X clipboard holds (text).
export function xClipboard() {
  return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5000 }).toString();
}

// A stand-in for the desktop's `xdg-open`, put first on a window's PATH: it
// writes each address it is given to a file instead of opening a browser.
export function recordingOpener() {
  const dir = tempDir('tarnwick-opener-');
  const record = join(dir, 'opened.txt');
  const script = join(dir, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`);
  chmodSync(script, 0o755);
  return {
    dir,
    env: { PATH: `${dir}:${process.env.PATH}` },
    opened: () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// The id of the message row under `scope` whose text includes `text`.
export async function rowId(page, text, { scope = 'body', timeout = waitMs } = {}) {
  const handle = await page.waitForFunction(
    (w, s) => {
      const rows = document.querySelectorAll(`${s} [id^="msg-"]`);
      for (const row of rows) if (row.innerText.includes(w)) return row.id;
      return null;
    },
    { timeout, polling: 100 },
    text,
    scope,
  );
  return handle.jsonValue();
}

// Waits until the message row `id` shows the status glyph named `status`
// (or any of a list of them).
export async function waitStatus(page, id, status, { timeout = waitMs } = {}) {
  const selector = [status].flat().map((s) => `[id="${id}"] [role="img"][aria-label="${s}"]`).join(', ');
  try {
    await page.waitForSelector(selector, { timeout });
  } catch (err) {
    const shown = await page.$$eval(`[id="${id}"] [role="img"]`, (els) => els.map((e) => e.getAttribute('aria-label')));
    throw new Error(`${err.message} (the row shows ${JSON.stringify(shown)})`);
  }
}

// From now on, every status the row of `text` shows in the window, in the
// order each first shows; statusesOf(app, text) reads them.
export function watchStatuses(app, text) {
  return app.page.evaluate((t) => {
    const seen = [];
    (window.__statusesOf ??= {})[t] = seen;
    const look = () => {
      for (const row of document.querySelectorAll('[data-testid="message-scroll"] [id^="msg-"]')) {
        if (!row.innerText.includes(t)) continue;
        for (const img of row.querySelectorAll('[role="img"][aria-label]')) {
          const label = img.getAttribute('aria-label');
          if (!seen.includes(label)) seen.push(label);
        }
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-label'] });
  }, text);
}
export const statusesOf = (app, text) => app.page.evaluate((t) => window.__statusesOf[t], text);
