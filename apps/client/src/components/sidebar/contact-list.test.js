import { describe, expect, it } from 'vitest';
import {
  contactRowName,
  contactsBadge,
  isPeerIdInput,
  nodePeerCount,
  nodesOnlineText,
  orderContacts,
  peerCountText,
  presenceTone,
  requestName,
} from './contact-list.js';

const id = (c) => c.repeat(64);
const contact = (c, displayName = '') => ({ peerId: id(c), displayName, status: 'accepted', direction: 'outgoing' });

describe('contact order', () => {
  const list = [contact('a'), contact('b'), contact('c'), contact('d')];
  const times = { [id('a')]: 10, [id('b')]: 30, [id('c')]: 0, [id('d')]: 30 };

  it.each([
    ['newest conversation first, equal times in store order, none last', null, ['b', 'd', 'a', 'c']],
    ['a ringing incoming call first, even without messages', id('c'), ['c', 'b', 'd', 'a']],
  ])('%s', (_, ringingPeerId, want) => {
    const ordered = orderContacts(list, { ringingPeerId, lastMessageTime: (peer) => times[peer] });
    expect(ordered.map((c) => c.peerId[0])).toEqual(want);
  });
});

describe('contact names', () => {
  const identity = { public_key: id('a'), display_name: 'alice' };
  const lookup = (names) => (peer) => names[peer] ?? null;

  it.each([
    ['own identity by its display name', contact('a', 'ignored'), identity, [], {}, 'alice'],
    ['own identity without a name', contact('a'), { ...identity, display_name: '' }, [], {}, 'me'],
    ['the connected peer record first', contact('b', 'contact name'), identity, [{ peerId: id('b'), displayName: 'live' }], { [id('b')]: 'known' }, 'live'],
    ['then the contact', contact('b', 'contact name'), identity, [], { [id('b')]: 'known' }, 'contact name'],
    ['then the known name', contact('b'), identity, [], { [id('b')]: 'known' }, 'known'],
    ['else the last six characters', contact('b'), identity, [], {}, 'Unknown (bbbbbb)'],
  ])('%s', (_, row, who, peers, names, want) => {
    expect(contactRowName(row, { identity: who, peers, lookupPeerName: lookup(names) })).toBe(want);
  });

  it('names requests by their display name, else the known-name fallback', () => {
    expect(requestName(contact('b', 'bob'), () => 'known')).toBe('bob');
    expect(requestName(contact('b'), () => 'known')).toBe('known');
    expect(requestName({ peerId: 'x123456' }, () => null)).toBe('Unknown (123456)');
  });
});

describe('badges and counts', () => {
  it.each([
    ['two requests win over three unread conversations', 2, [['p', 1], ['q', 4], ['r', 1]], { count: 2, tone: 'warning' }],
    ['then the conversations with unread messages', 0, [['p', 1], ['q', 4], ['r', 1]], { count: 3, tone: 'primary' }],
    ['nothing waiting', 0, [], { count: 0, tone: 'primary' }],
  ])('contacts badge: %s', (_, incoming, unread, want) => {
    expect(contactsBadge(incoming, new Map(unread))).toEqual(want);
  });

  it.each([
    [0, '0 peers', '0 nodes online'],
    [1, '1 peer', '1 node online'],
    [3, '3 peers', '3 nodes online'],
  ])('%i peers and nodes', (n, peers, nodes) => {
    expect(peerCountText(n)).toBe(peers);
    expect(nodesOnlineText(n)).toBe(nodes);
  });

  it('reads a node peer count from the topology, 0 when the node is not in it', () => {
    const topology = { servers: [{ url: 'ws://a', peerCount: 2 }] };
    expect(nodePeerCount(topology, 'ws://a')).toBe(2);
    expect(nodePeerCount(topology, 'ws://b')).toBe(0);
    expect(nodePeerCount(null, 'ws://a')).toBe(0);
  });

  it.each([
    ['online', 'success'],
    ['away', 'warning'],
    ['connecting', 'warning'],
    ['offline', 'neutral'],
  ])('presence %s has the %s tone', (presence, tone) => {
    expect(presenceTone(presence)).toBe(tone);
  });
});

describe('peer id input', () => {
  const hex = '0123456789abcdefABCDEF'.repeat(3).slice(0, 64);
  it.each([
    ['64 hex digits of either case', hex, true],
    ['surrounded by blanks', `  ${hex}\n`, true],
    ['63 digits', hex.slice(1), false],
    ['65 digits', `${hex}0`, false],
    ['a non-hex character', `${hex.slice(1)}g`, false],
    ['a blank inside', `${hex.slice(0, 32)} ${hex.slice(33)}`, false],
    ['empty', '', false],
  ])('%s', (_, text, valid) => {
    expect(isPeerIdInput(text)).toBe(valid);
  });
});
