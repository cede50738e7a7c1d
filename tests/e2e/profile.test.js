import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, startApp, tempDir } from './harness/index.js';

await enterNetworkNamespace(import.meta.url);

test('web storage lives in the profile: kept across restarts, never shared between profiles', async () => {
  const first = tempDir();
  const second = tempDir();
  try {
    let app = await startApp({ dataDir: first });
    await app.page.evaluate(() => localStorage.setItem('tarnwick:device-id', 'device-one'));
    await app.stop();

    app = await startApp({ dataDir: first });
    assert.equal(await app.page.evaluate(() => localStorage.getItem('tarnwick:device-id')), 'device-one');
    await app.stop();

    app = await startApp({ dataDir: second });
    assert.equal(await app.page.evaluate(() => localStorage.getItem('tarnwick:device-id')), null);
    await app.stop();
  } finally {
    rmSync(first, { recursive: true, force: true });
    rmSync(second, { recursive: true, force: true });
  }
});
