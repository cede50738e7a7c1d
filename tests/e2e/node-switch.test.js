// Two contacts linked through one tarnwick-node switch, both, to a second
// node in this file's namespace: the links close without a retry, come back
// through the second node, and the node connection keeps its start time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, startApps, startNode, stopApps, unlock } from './harness/index.js';
import { befriend, consoleLines, defaultNodePort, inNet, linkedTo, registered, waitInNet } from './net-window.js';

await enterNetworkNamespace(import.meta.url);

let first;
let second;
let apps = [];
let alice;
let bob;

before(async () => {
  first = await startNode({ port: defaultNodePort });
  second = await startNode();
  alice = prepareProfile({ username: 'alice-switch', displayName: 'Alice' });
  bob = prepareProfile({ username: 'bob-switch', displayName: 'Bob' });
  befriend(alice, bob);
  apps = await startApps([alice, bob]);
  await Promise.all([unlock(apps[0], alice.password), unlock(apps[1], bob.password)]);
  await Promise.all(apps.map(registered));
});

after(async () => {
  await stopApps(apps);
  await first?.stop();
  await second?.stop();
  for (const p of [alice, bob]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

test('both windows switch to the second node: links come back, connectedSince is kept, no retry for the closed links', async () => {
  const [A, B] = apps;
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
  const since = await Promise.all(apps.map((app) => inNet(app, (n) => n.context().connectedSince)));
  assert.ok(since.every((t) => typeof t === 'number'));
  const lines = apps.map(consoleLines);
  const oldLinks = await Promise.all(
    apps.map((app, i) => inNet(app, (n, id) => { window.__oldLink = n.run().connMgr.get(id); return true; }, [bob, alice][i].peerId)),
  );
  assert.deepEqual(oldLinks, [true, true]);

  await Promise.all(apps.map((app) => inNet(app, (n, url) => n.context().switchNode(url), second.url)));
  for (const app of apps) {
    await waitInNet(app, 'the second node', (n, url) => n.context().connectedServerUrl === url && !n.context().hopping, second.url);
  }
  await second.waitForPeers(2);
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);

  for (const [i, app] of apps.entries()) {
    const now = await inNet(app, (n, id) => ({
      since: n.context().connectedSince,
      fresh: n.run().connMgr.get(id) !== window.__oldLink,
      oldClosed: window.__oldLink.pc.connectionState,
      preferred: n.session.servers.getPreferredServer(),
    }), [bob, alice][i].peerId);
    assert.equal(now.since, since[i]);
    assert.equal(now.fresh, true);
    assert.equal(now.oldClosed, 'closed');
    assert.equal(now.preferred, second.url);
    // A retry the other side's close started is cancelled by the own switch.
    assert.deepEqual(lines[i].filter((l) => l.includes('re-attempting connect')), []);
    assert.ok(lines[i].some((l) => l.includes('data channel open with')), 'the page console is read');
  }
});
