import { describe, expect, it } from 'vitest';
import { createCommands } from './commands.js';
import { interfaceCommandTable, commandFunctionName } from '../../testing/command-table.js';

function recorder(answer = () => null) {
  const calls = [];
  const commands = createCommands(async (name, args) => {
    calls.push([name, args]);
    return answer(name, args);
  });
  return { commands, calls };
}

describe('commands', () => {
  it('send exactly the command\'s own keys, keeping null and dropping absent ones', async () => {
    const { commands, calls } = recorder();
    await commands.unlockIdentity({ password: ' pw ', username: null, extra: 'not sent' });
    await commands.dbMarkDelivered({ id: '01J' });
    await commands.hasIdentity();
    await commands.notificationNotify({ options: { title: 't', body: 'b' } });
    expect(calls).toEqual([
      ['unlock_identity', { password: ' pw ', username: null }],
      ['db_mark_delivered', { id: '01J' }],
      ['has_identity', {}],
      ['plugin:notification|notify', { options: { title: 't', body: 'b' } }],
    ]);
  });

  it('resolve with the native value and reject with its error text, never throwing at the call', async () => {
    const { commands } = recorder((name) => {
      if (name === 'db_block_peer') throw 'block peer failed: disk I/O error';
      return [{ peerId: 'p', blockedAt: 1, reason: '' }];
    });
    await expect(commands.dbGetBlockedPeers()).resolves.toEqual([{ peerId: 'p', blockedAt: 1, reason: '' }]);
    const pending = commands.dbBlockPeer({ peerId: 'p' });
    expect(pending).toBeInstanceOf(Promise);
    await expect(pending).rejects.toBe('block peer failed: disk I/O error');
  });

  it('are named in camelCase after their command, one function per command', () => {
    const table = interfaceCommandTable();
    expect(Object.keys(table)).toHaveLength(Object.keys(createCommands(async () => null)).length);
    for (const [name, { functionName }] of Object.entries(table)) expect(functionName).toBe(commandFunctionName(name));
    expect(table.db_add_message.functionName).toBe('dbAddMessage');
    expect(table.get_x25519_public_key.functionName).toBe('getX25519PublicKey');
    expect(table['plugin:notification|is_permission_granted'].functionName).toBe('notificationIsPermissionGranted');
  });

  it('send the two chunk commands through the chunk carrier when one is given, every other through invoke', async () => {
    const plain = [];
    const chunked = [];
    const commands = createCommands(
      async (name) => plain.push(name),
      async (name, args) => chunked.push([name, args]),
    );
    await commands.readFileChunk({ path: '/f', offset: 0, length: 65536 });
    await commands.saveFileChunk({ path: '/s/t', chunkBase64: 'QQ==', append: true, baseDir: '/s' });
    await commands.statFile({ path: '/f' });
    expect(chunked).toEqual([
      ['read_file_chunk', { path: '/f', offset: 0, length: 65536 }],
      ['save_file_chunk', { path: '/s/t', chunkBase64: 'QQ==', append: true, baseDir: '/s' }],
    ]);
    expect(plain).toEqual(['stat_file']);
  });
});
