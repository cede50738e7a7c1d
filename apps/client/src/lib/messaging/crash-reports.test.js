import { beforeEach, describe, expect, it } from 'vitest';
import { createCrashReports, platformOf, redactDiagnostics } from './crash-reports.js';
import { recordingLog, scriptedCommands } from '../../testing/fakes.js';

let fail;
let stored;
let log;
let crash;
let nowMs;

beforeEach(() => {
  fail = false;
  stored = [];
  nowMs = Date.parse('2026-01-02T03:04:05.678Z');
  log = recordingLog();
  const { commands } = scriptedCommands((name, args) => {
    if (fail) throw 'insert crash report failed: disk full';
    if (name === 'db_add_crash_report') stored.push(args.report);
    if (name === 'db_get_crash_reports') return [...stored].reverse();
    return null;
  });
  crash = createCrashReports({ commands, log, clock: { now: () => nowMs }, userAgent: 'X11; Linux x86_64' });
});

describe('crash reports', () => {
  it('records a report with its fields in order, cut to 4096 characters, and stores it', async () => {
    const report = await crash.recordCrashReport('e'.repeat(5000), 'at x', 'sidebar');
    expect(Object.keys(report)).toEqual(['id', 'timestamp', 'error', 'stack', 'appVersion', 'os', 'source']);
    expect(report.id).toMatch(/^crash-[0-9a-f]+-[0-9a-z]{0,6}$/);
    expect(report.id.startsWith(`crash-${nowMs.toString(16)}-`)).toBe(true);
    expect(report.error).toHaveLength(4096);
    expect(report).toMatchObject({ timestamp: Math.floor(nowMs / 1000), stack: 'at x', appVersion: '1.0.0', os: 'linux', source: 'sidebar' });
    expect(stored).toEqual([report]);
    expect(crash.getCrashReports()[0]).toBe(report);
  });

  it('keeps a report in memory when storing it fails, and never throws', async () => {
    fail = true;
    await expect(crash.recordCrashReport('boom', '', '')).resolves.toMatchObject({ source: 'ui' });
    expect(crash.getCrashReports()).toHaveLength(1);
    expect(log.lines).toContainEqual(['error', '[db]', 'failed to persist crash report:', 'insert crash report failed: disk full']);
    await crash.loadCrashReports();
    expect(crash.getCrashReports()).toHaveLength(1);
    expect(log.lines).toContainEqual(['error', '[db]', 'failed to load crash reports:', 'insert crash report failed: disk full']);
  });

  it.each([
    ['Windows NT 10.0; Win64', 'windows'],
    ['Macintosh; Intel Mac OS X', 'macos'],
    ['X11; Linux x86_64', 'linux'],
    ['iPhone; CPU iPhone OS', 'ios'],
    ['Linux; Android 14', 'linux'], // Android agents name Linux first
    ['Android 14', 'android'],
    ['Something', 'unknown'],
  ])('platform of %j is %s', (ua, os) => {
    expect(platformOf(ua)).toBe(os);
  });
});

describe('redaction', () => {
  const key = 'ab'.repeat(32);
  it.each([
    [`peer ${key} failed`, 'peer <key> failed'],
    [`peer ${key.toUpperCase()}`, 'peer <key>'],
    [`not a key ${'a'.repeat(65)}`, `not a key ${'a'.repeat(65)}`],
    ['from 192.168.1.20 port', 'from <ip> port'],
    ['v6 fe80::1 and 2001:db8:0:0:1:0:0:1', 'v6 <ip> and <ip>'],
    ['at 12:34:56 today', 'at <ip> today'],
    ['token eyJhbGciOi.eyJzdWIi.sig-_x end', 'token <token> end'],
    ['/Users/alice/Library/app.log', '/Users/<user>/Library/app.log'],
    ['/home/bob/.local/share', '/home/<user>/.local/share'],
    ['c:\\users\\carol\\AppData', 'C:\\Users\\<user>\\AppData'],
  ])('%j', (input, want) => {
    expect(redactDiagnostics(input)).toBe(want);
  });

  it('cuts the redacted text to 4096 characters', () => {
    expect(redactDiagnostics('x'.repeat(5000))).toHaveLength(4096);
  });
});

describe('diagnostics', () => {
  it('says so when there are no reports', () => {
    const text = crash.buildDiagnostics();
    expect(text.split('\n').slice(0, 7)).toEqual([
      'tarnwick diagnostics',
      'app: 1.0.0',
      'os: linux',
      'generated: 2026-01-02T03:04:05.678Z',
      'reports: 0',
      '',
      '(local crash reports only — no messages, contacts, keys, or IP)',
    ]);
    expect(text.endsWith('(no crash reports)\n')).toBe(true);
  });

  it('lists reports newest first with redacted error and stack', async () => {
    await crash.recordCrashReport('first at 10.0.0.1', 'stack one', 'app');
    await crash.recordCrashReport(`second ${'c'.repeat(64)}`, 'in /home/dave/x.js', 'main view');
    const text = crash.buildDiagnostics();
    expect(text).toMatch(/reports: 2\n/);
    const blocks = text.split('(local crash reports only — no messages, contacts, keys, or IP)\n')[1].split('\n\n');
    expect(blocks).toHaveLength(2);
    expect(blocks[0]).toBe('--- #1 [main view] 2026-01-02T03:04:05.000Z · 1.0.0 · linux ---\nerror: second <key>\nstack: in /home/<user>/x.js');
    expect(blocks[1]).toMatch(/^--- #2 \[app\] .*\nerror: first at <ip>\nstack: stack one\n$/);
    // The stored reports themselves keep their text.
    expect(stored[0].error).toBe('first at 10.0.0.1');
  });
});
