import { describe, it, expect } from 'vitest';

describe('invoke without the host bridge', () => {
  it('rejects naming the command and calls nothing', async () => {
    const { commands } = await import('./commands.js');
    await expect(commands.dbGetContacts()).rejects.toThrow('tarnwick-qt not available, cannot invoke("db_get_contacts")');
  });
});
