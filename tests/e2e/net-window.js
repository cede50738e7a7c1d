// Reaching the running network of an app window through the test hook
// window.__tarnwickTest.network: { session, context(), contacts, run(),
// messageStore, reactionStore, unreadCounts, peerNames }.
// The window's network is the app's own, started when it was unlocked; its
// node is the build's default, ws://127.0.0.1:9000, which each test starts in
// its own namespace.
import { rmSync } from 'node:fs';
import { prepareProfile, runCommands, startApp, startApps, startNode, stopApps, unlock, waitFor } from './harness/index.js';

export const defaultNodePort = 9000;

// Evaluates fn(window.__tarnwickTest.network, ...args) in the window. The
// source goes over the DevTools protocol as an expression, so the page's
// script policy (no eval) does not apply; args and result must be JSON.
export function inNet(app, fn, ...args) {
  return app.page.evaluate(`(${fn.toString()})(window.__tarnwickTest.network, ...${JSON.stringify(args)})`);
}

// Waits until fn(network, ...args) is truthy in the window; its value. A
// window whose process ends meanwhile fails the wait at once, saying so.
export function waitInNet(app, what, fn, ...args) {
  const giveUp = () => {
    const { exitCode, signalCode } = app.proc;
    return exitCode === null && signalCode === null ? null : `the window ended (${signalCode ?? `code ${exitCode}`})`;
  };
  return waitFor(() => inNet(app, fn, ...args), what, { timeout: 90000, interval: 100, giveUp });
}

// The window's node connection is up and its challenge answered.
export function registered(app) {
  return waitInNet(app, 'registration with the node', (n) => n.context().connected && n.run()?.discoveryClient?.isRegistered === true);
}

export function linkedTo(app, peerId) {
  return waitInNet(app, `a link to ${peerId.slice(0, 8)}`, (n, id) => n.context().connectedPeerIds.has(id), peerId);
}

// The newest record of the conversation with `peerId` whose plaintext is
// `text`, once there is one: its id.
export function written(app, peerId, text) {
  return waitInNet(app, `"${text}" in the conversation`, async (n, id, wanted) => {
    const me = n.context().identity.public_key;
    const list = await n.messageStore.decryptConversation(me, id, (p) => n.context().getPeerX25519Key(p));
    return list.filter((r) => r.body === wanted).at(-1)?.id ?? null;
  }, peerId, text);
}

// Every console line of the window from now on, as text (also after the
// harness attached to the page again).
export function consoleLines(app) {
  const lines = [];
  app.onConsole((msg) => lines.push(msg.text()));
  return lines;
}

// From now on the window records every text its peer links take, as
// [connection key, type, UTF-8 bytes, changes carried]; takeSends(app) hands
// them over and starts a new list. Call it before the unlock to see the first.
export async function recordSends(app) {
  await app.page.waitForFunction(() => window.__tarnwickTest?.net, { timeout: 30000 });
  await app.page.evaluate(() => {
    const proto = window.__tarnwickTest.net.peerConnection.WebRtcPeerConnection.prototype;
    if (proto.recordedSend) return;
    const send = proto.send;
    const { utf8ByteLength } = window.__tarnwickTest.net.limits;
    // Counted without copies: a benchmark measures the window sending them.
    const count = (text, what) => {
      let n = 0;
      for (let at = text.indexOf(what); at !== -1; at = text.indexOf(what, at + what.length)) n += 1;
      return n;
    };
    window.__recordedSends = [];
    proto.recordedSend = true;
    // The caller's byte count, where it gave one, goes on with the text.
    proto.send = function (text, bytes) {
      const ok = send.call(this, text, bytes);
      if (ok) {
        const type = /^\{"type":"([^"]+)"/.exec(text)?.[1] ?? '';
        const changes = type === 'cr-sync-response' ? count(text, '"table":') : 0;
        window.__recordedSends.push([this.remotePeerId, type, bytes ?? utf8ByteLength(text), changes]);
      }
      return ok;
    };
  });
}

export const takeSends = (app) => app.page.evaluate(() => window.__recordedSends.splice(0));

// Makes each profile an accepted contact of the others, before their windows open.
export function befriend(...profiles) {
  for (const p of profiles) {
    const calls = [['unlock_identity', { password: p.password }]];
    for (const other of profiles) {
      if (other === p) continue;
      calls.push(['db_add_contact', { peerId: other.peerId, displayName: other.displayName, status: 'accepted', direction: 'outgoing' }]);
    }
    const answers = runCommands(p.dataDir, calls);
    const failed = answers.find((a) => !('ok' in a));
    if (failed) throw new Error(`preparing contacts failed: ${failed.err}`);
  }
}

// Opens a window on the profile again and unlocks it.
export async function reopen(profile) {
  const app = await startApp({ dataDir: profile.dataDir });
  await unlock(app, profile.password);
  return app;
}

// A node on the default port and two befriended profiles whose windows are
// unlocked and linked to each other: { node, alice, bob, A, B }. `env` gives
// each window's further environment ([forA, forB]).
export async function startLinkedPair(aliceProfile, bobProfile, { env = [] } = {}) {
  const node = await startNode({ port: defaultNodePort });
  const alice = prepareProfile(aliceProfile);
  const bob = prepareProfile(bobProfile);
  befriend(alice, bob);
  const [A, B] = await startApps([{ ...alice, env: env[0] }, { ...bob, env: env[1] }]);
  await Promise.all([unlock(A, alice.password), unlock(B, bob.password)]);
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
  return { node, alice, bob, A, B };
}

// A node on the default port, two own devices of one identity (`own`: their
// user name and display name) and a contact of the first (`contact`), all
// three windows unlocked: { node, a1, a2, b, apps: { a1, a2, b } }.
export async function startOwnDevicesAndContact(own, contact) {
  const node = await startNode({ port: defaultNodePort });
  const a1 = prepareProfile(own);
  const a2 = prepareProfile(own);
  const b = prepareProfile(contact);
  befriend(a1, b);
  const apps = {};
  [apps.a1, apps.a2, apps.b] = await startApps([a1, a2, b]);
  await Promise.all([unlock(apps.a1, a1.password), unlock(apps.a2, a2.password), unlock(apps.b, b.password)]);
  return { node, a1, a2, b, apps };
}

// Stops the windows and the node and removes the profiles.
export async function stopLinkedPair({ node, apps, profiles }) {
  await stopApps(apps);
  await node?.stop();
  for (const p of profiles) if (p) rmSync(p.dataDir, { recursive: true, force: true });
}
