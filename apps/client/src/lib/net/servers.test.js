import { beforeEach, describe, expect, it } from 'vitest';
import {
  KNOWN_KEY,
  PREFERRED_KEY,
  SUGGESTED_KEY,
  createServerList,
  isPrivateServerUrl,
  isValidServerUrl,
  normalizeServerUrl,
} from './servers.js';
import { createMemoryStorage } from '../platform/storage.js';
import { recordingLog } from '../../testing/fakes.js';

const PUBLIC_DEFAULT = 'wss://node.example.org';

let storage;
let log;
let servers;

beforeEach(() => {
  storage = createMemoryStorage();
  log = recordingLog();
  servers = createServerList({ storage, log, defaultServerUrl: PUBLIC_DEFAULT });
});

const stored = (key) => JSON.parse(storage.read(key));

describe('URL rules', () => {
  it.each([
    ['wss://a.example', true],
    ['ws://127.0.0.1:9000', true],
    ['http://a.example', false],
    ['wss://', false],
    [`wss://${'a'.repeat(251)}`, false], // 257 characters
    [`wss://${'a'.repeat(250)}`, true], // 256 characters
    [42, false],
  ])('isValidServerUrl(%s) = %s', (url, ok) => {
    expect(isValidServerUrl(url)).toBe(ok);
  });

  it.each([
    ['wss://Node.Example.ORG/some/path?x=1#f', 'wss://node.example.org'],
    ['wss://node.example.org:443', 'wss://node.example.org'],
    ['wss://node.example.org:8443', 'wss://node.example.org:8443'],
    ['ws://node.example.org:80/', 'ws://node.example.org'],
    ['wss://user:pw@node.example.org', 'wss://node.example.org'],
    ['ftp://x', null],
    ['WSS://upper.example', null],
  ])('normalizeServerUrl(%s) = %s', (url, want) => {
    expect(normalizeServerUrl(url)).toBe(want);
  });

  it.each([
    ['ws://localhost:8080', true],
    ['ws://a.localhost', true],
    ['ws://10.1.2.3', true],
    ['ws://172.16.0.1', true],
    ['ws://172.32.0.1', false],
    ['ws://192.168.1.1', true],
    ['ws://169.254.0.1', true],
    ['ws://[::ffff:10.0.0.1]', true],
    ['ws://[fd00::1]', true],
    ['ws://[fe80::1]', true],
    ['ws://[fec0::1]', false],
    ['ws://[::1]', true],
    ['wss://8.8.8.8', false],
    // A trailing dot names the same host.
    ['ws://localhost.:9000', true],
    ['ws://a.localhost.', true],
    ['ws://10.0.0.1.', true],
    ['wss://node.example.org.', false],
    // Shared address space 100.64.0.0/10.
    ['ws://100.64.0.1', true],
    ['ws://100.127.255.254', true],
    ['ws://100.63.255.255', false],
    ['ws://100.128.0.1', false],
    // NAT64 64:ff9b::/96 with the IPv4 address it reaches.
    ['ws://[64:ff9b::10.0.0.1]', true],
    ['ws://[64:ff9b::c0a8:101]', true],
    ['ws://[64:ff9b::100.64.0.1]', true],
    ['ws://[64:ff9b::7f00:1]', true],
    ['ws://[64:ff9b::1]', true],
    ['wss://[64:ff9b::8.8.8.8]', false],
    ['wss://[64:ff9b:1::a00:1]', false],
    ['ws://[::ffff:100.64.0.1]', true],
    ['wss://[::ffff:8.8.8.8]', false],
    ['wss://node.example.org', false],
    ['not a url', false],
  ])('isPrivateServerUrl(%s) = %s', (url, want) => {
    expect(isPrivateServerUrl(url)).toBe(want);
  });
});

describe('known servers', () => {
  it('prunes private and invalid entries behind a public default and rewrites the record', () => {
    storage.write(KNOWN_KEY, JSON.stringify(['wss://b.example', 'ws://localhost:9000', 7, 'wss://C.Example/x']));
    expect(servers.getKnownServers()).toEqual([PUBLIC_DEFAULT, 'wss://b.example', 'wss://c.example']);
    expect(stored(KNOWN_KEY)).toEqual(['wss://b.example', 'wss://c.example']);
    expect(log.lines).toContainEqual(['info', '[discovery]', 'pruned 2 private node URL(s) from known servers']);
  });

  it('accepts private URLs and writes nothing back when the default is private', () => {
    servers = createServerList({ storage, log, defaultServerUrl: 'ws://127.0.0.1:7777' });
    const record = JSON.stringify(['ws://localhost:9000', 'bad']);
    storage.write(KNOWN_KEY, record);
    expect(servers.getKnownServers()).toEqual(['ws://127.0.0.1:7777', 'ws://localhost:9000']);
    expect(storage.read(KNOWN_KEY)).toBe(record);
  });

  it('resets a corrupt record', () => {
    storage.write(KNOWN_KEY, '{not json');
    expect(servers.getKnownServers()).toEqual([PUBLIC_DEFAULT]);
    expect(storage.read(KNOWN_KEY)).toBeNull();
    expect(log.lines).toEqual([['warn', '[discovery]', 'known-servers storage was corrupt — resetting']]);
  });

  it('stores at most 49 learnt nodes beside the default, never the default itself', () => {
    const urls = [PUBLIC_DEFAULT, ...Array.from({ length: 60 }, (_, i) => `wss://n${i}.example`)];
    servers.addKnownServers(urls, { trusted: true });
    const record = stored(KNOWN_KEY);
    expect(record).toHaveLength(49);
    expect(record[0]).toBe('wss://n0.example');
    expect(record).not.toContain(PUBLIC_DEFAULT);
    expect(servers.getKnownServers()).toHaveLength(50);
  });

  it('untrusted additions only reach the suggested list', () => {
    servers.addKnownServers(['wss://x.example'], { trusted: false });
    expect(storage.read(KNOWN_KEY)).toBeNull();
    expect(stored(SUGGESTED_KEY)).toEqual(['wss://x.example']);
  });

  it('does not suggest a node that is already known, private or repeated', () => {
    servers.addKnownServers(['wss://known.example'], { trusted: true });
    servers.addSuggestedServers(['wss://known.example', 'ws://192.168.0.2', 'wss://new.example', 'wss://NEW.example']);
    expect(stored(SUGGESTED_KEY)).toEqual(['wss://new.example']);
  });

  it('drops a corrupt suggested record silently', () => {
    storage.write(SUGGESTED_KEY, '[[[');
    servers.addSuggestedServers([]);
    expect(storage.read(SUGGESTED_KEY)).toBeNull();
    expect(log.lines).toEqual([]);
  });
});

describe('preferred server', () => {
  it('stores the normalised URL and keeps the old one for an invalid URL', () => {
    servers.setPreferredServer('wss://Pref.example:443/x');
    expect(storage.read(PREFERRED_KEY)).toBe('wss://pref.example');
    servers.setPreferredServer('http://nope');
    expect(servers.getPreferredServer()).toBe('wss://pref.example');
    expect(log.lines).toContainEqual(['warn', '[discovery]', 'invalid preferred server url']);
  });
});
