import { describe, expect, it, vi } from 'vitest';
import { relayToOwnDevices } from './send.js';
import { wire } from '../net/peer-protocol.js';
import { recordingLog } from '../../testing/fakes.js';

function context(links) {
  const log = recordingLog();
  const connMgr = {
    getConnectedPeerIds: () => new Set(Object.keys(links).filter((k) => links[k].isOpen)),
    get: (k) => links[k],
  };
  return { connMgr, wire, session: { log }, log };
}

describe('relayToOwnDevices', () => {
  it('sends on every open own-device link, goes on past one that throws, and says whether any took it', () => {
    const links = {
      'self:a': { isOpen: true, send: vi.fn(() => { throw new Error('gone'); }) },
      'self:b': { isOpen: true, send: vi.fn(() => true) },
      peer: { isOpen: true, send: vi.fn(() => true) },
    };
    const ctx = context(links);
    expect(relayToOwnDevices(ctx, { type: 'typing', isTyping: true })).toBe(true);
    expect(links['self:b'].send).toHaveBeenCalledWith('{"type":"typing","isTyping":true,"v":3}');
    expect(links.peer.send).not.toHaveBeenCalled();
    expect(ctx.log.texts('warn')).toEqual(['failed to relay to self-device']);
  });

  it.each([
    ['no own-device link', {}],
    ['only links that refuse the text', { 'self:a': { isOpen: true, send: () => false } }],
  ])('is false with %s', (_, links) => {
    expect(relayToOwnDevices(context(links), { type: 'typing', isTyping: true })).toBe(false);
  });
});
