import { rmSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { createCommands } from '../lib/native/commands.js';
import { startTarnwickCmd, tempProfile } from './tarnwick-cmd.js';

describe('tarnwick-cmd behind invoke', () => {
  it('answers calls in the order made, rejects with the error text, and stops cleanly', async () => {
    const core = startTarnwickCmd();
    const answers = await Promise.all(
      Array.from({ length: 50 }, (_, i) =>
        core.invoke('db_set_app_setting', { key: `k${i}`, value: `v${i}` }).then(() => core.invoke('db_get_app_setting', { key: `k${i}` })),
      ),
    );
    expect(answers).toEqual(Array.from({ length: 50 }, (_, i) => `v${i}`));
    await expect(core.invoke('no_such_command', {})).rejects.toBe('Command no_such_command not found');
    await expect(core.invoke('db_mark_delivered', {})).rejects.toMatch('missing required key id');
    await core.stop();
    await expect(core.invoke('db_get_app_setting', { key: 'k0' })).rejects.toThrow('exited');
  });

  it('keeps a given profile, so a second child reads what the first wrote', async () => {
    const dataDir = tempProfile();
    try {
      const first = startTarnwickCmd({ dataDir });
      await createCommands(first.invoke).dbSetAppSetting({ key: 'k', value: 'kept' });
      await first.stop();
      const second = startTarnwickCmd({ dataDir });
      expect(await createCommands(second.invoke).dbGetAppSetting({ key: 'k' })).toBe('kept');
      await second.stop();
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});
