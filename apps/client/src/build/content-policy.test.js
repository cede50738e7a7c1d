import { describe, expect, it } from 'vitest';
import { contentPolicy, contentPolicyDirectives } from './content-policy.js';

describe('content policy', () => {
  it.each([
    [{}, ['http://127.0.0.1:9000']],
    [{ defaultServerUrl: 'wss://node.example.org/ws' }, ['https://node.example.org']],
    [{ defaultServerUrl: 'ws://localhost:7000', geoLookupUrl: 'https://geo.example/json?f=1' }, ['http://localhost:7000', 'https://geo.example']],
  ])('with %j admits plain requests to %j alone', (settings, origins) => {
    const connect = contentPolicyDirectives(settings)['connect-src'];
    const plain = connect.filter((s) => /^https?:/.test(s));
    expect(plain).toEqual(origins);
    // No scheme-wide source: that would admit every host.
    expect(contentPolicy(settings)).not.toMatch(/\shttps?:(\s|;|$)/);
  });
});
