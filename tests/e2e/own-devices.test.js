// One identity (same user name and password) in two profiles: the two
// windows link as own devices ("self:" and the other's device id) through a
// real tarnwick-node in this file's namespace, the lower device id offering,
// and each shows the own peer id "online"; when one window closes the link
// goes, and when it opens again the link comes back, also when it comes
// back before the other saw its link die.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, startApps, startNode, stopApps, unlock } from './harness/index.js';
import { defaultNodePort, inNet, linkedTo, registered, reopen, waitInNet } from './net-window.js';

await enterNetworkNamespace(import.meta.url);

let node;
let apps = [];
let first;
let second;

before(async () => {
  node = await startNode({ port: defaultNodePort });
  first = prepareProfile({ username: 'dana-devices', displayName: 'Dana' });
  second = prepareProfile({ username: 'dana-devices', displayName: 'Dana' });
  assert.equal(first.peerId, second.peerId);
  apps = await startApps([first, second]);
  await Promise.all([unlock(apps[0], first.password), unlock(apps[1], second.password)]);
  await Promise.all(apps.map(registered));
});

after(async () => {
  await stopApps(apps);
  await node?.stop();
  for (const p of [first, second]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

const deviceIdOf = (app) => inNet(app, (n) => n.session.deviceId);

test('two profiles of one identity link as own devices, the lower device id offering; closing one drops the link, reopening relinks', async () => {
  let [one, two] = apps;
  const [idOne, idTwo] = await Promise.all([deviceIdOf(one), deviceIdOf(two)]);
  assert.notEqual(idOne, idTwo);
  const own = first.peerId;

  await Promise.all([linkedTo(one, `self:${idTwo}`), linkedTo(two, `self:${idOne}`)]);
  for (const [app, other] of [[one, idTwo], [two, idOne]]) {
    const ids = await inNet(app, (n) => Array.from(n.context().connectedPeerIds).sort());
    assert.deepEqual(ids, [own, `self:${other}`].sort());
    assert.equal(await inNet(app, (n, id) => n.context().getPeerPresence(id), own), 'online');
  }
  const [lower, higher, lowerPeerKey, higherPeerKey] = idOne < idTwo ? [one, two, `self:${idTwo}`, `self:${idOne}`] : [two, one, `self:${idOne}`, `self:${idTwo}`];
  assert.equal(await inNet(lower, (n, key) => n.run().connMgr.get(key).role, lowerPeerKey), 'offerer');
  assert.equal(await inNet(higher, (n, key) => n.run().connMgr.get(key).role, higherPeerKey), 'answerer');

  // The second window closes: the first loses the link and the own id goes
  // offline there (the node lists no other device any more).
  await two.stop();
  await waitInNet(one, 'the own-device link gone', (n, key) => !n.context().connectedPeerIds.has(key), `self:${idTwo}`);
  await waitInNet(one, 'the own id offline', (n, id) => !n.context().connectedPeerIds.has(id), own);

  two = await reopen(second);
  apps[1] = two;
  assert.equal(await deviceIdOf(two), idTwo);
  await Promise.all([linkedTo(one, `self:${idTwo}`), linkedTo(two, `self:${idOne}`)]);
  assert.equal(await inNet(one, (n, id) => n.context().getPeerPresence(id), own), 'online');
});

// The device that awaits the offer comes back before the other saw its old
// link die: the node lists it again while that link still looks open there,
// and the offer must follow once the old link is found dead.
test('the device that awaits the offer, closed and opened again at once, is offered to again', async () => {
  const ids = await Promise.all(apps.map(deviceIdOf));
  const [lower, higher] = ids[0] < ids[1] ? [0, 1] : [1, 0];
  // The key each of the two holds the other under.
  const [keyAtLower, keyAtHigher] = [`self:${ids[higher]}`, `self:${ids[lower]}`];
  await Promise.all([linkedTo(apps[lower], keyAtLower), linkedTo(apps[higher], keyAtHigher)]);
  const old = await inNet(apps[lower], (n, key) => n.run().connMgr.get(key).createdAt, keyAtLower);

  await apps[higher].stop();
  apps[higher] = await reopen(higher === 0 ? first : second);
  await linkedTo(apps[higher], keyAtHigher);
  await waitInNet(apps[lower], 'a new link to the window that came back', (n, key, before) => {
    const conn = n.run().connMgr.get(key);
    return conn?.isOpen === true && conn.createdAt !== before;
  }, keyAtLower, old);
});
