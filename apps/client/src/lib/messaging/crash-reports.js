// Crash reports of the interface: kept on the device, next to the native ones,
// and scrubbed of keys, addresses, tokens and user names before the
// diagnostics text leaves the store.
import { invoke } from '../native/invoke.js';
import { log } from '../platform/log.js';
import { createStore } from '../platform/store.js';
import { appVersion } from '../platform/config.js';

export const maxCrashTextChars = 4096;

let reports = [];
const notifier = createStore();
export const subscribe = notifier.subscribe;
export const getVersion = notifier.getVersion;

export function getCrashReports() {
  return reports;
}

export function platformOf(userAgent) {
  const ua = String(userAgent ?? '');
  if (ua.includes('Win')) return 'windows';
  if (ua.includes('Mac')) return 'macos';
  if (ua.includes('Linux')) return 'linux';
  if (ua.includes('iPhone') || ua.includes('iPad')) return 'ios';
  if (ua.includes('Android')) return 'android';
  return 'unknown';
}

function currentPlatform() {
  return platformOf(globalThis.navigator?.userAgent);
}

function crashId(nowMs) {
  return `crash-${nowMs.toString(16)}-${Math.random().toString(36).slice(2, 8)}`;
}

export function buildCrashReport(error, stack, source, nowMs = Date.now()) {
  return {
    id: crashId(nowMs),
    timestamp: Math.floor(nowMs / 1000),
    error: String(error ?? '').slice(0, maxCrashTextChars),
    stack: String(stack ?? '').slice(0, maxCrashTextChars),
    appVersion,
    os: currentPlatform(),
    source: source || 'ui',
  };
}

export async function recordCrashReport(error, stack, source) {
  const report = buildCrashReport(error, stack, source);
  reports = [report, ...reports];
  notifier.notify();
  try {
    await invoke('db_add_crash_report', { report });
  } catch (err) {
    // Never rethrown: the boundary that asked must not fail a second time.
    log.db.error('failed to persist crash report:', err);
  }
  return report;
}

export async function loadCrashReports() {
  try {
    const rows = await invoke('db_get_crash_reports', {});
    reports = Array.isArray(rows) ? rows : [];
    notifier.notify();
  } catch (err) {
    log.db.error('failed to load crash reports:', err);
  }
}

const H = '[0-9a-fA-F]{1,4}';
const redactions = [
  [/\b[0-9a-fA-F]{64}\b/g, '<key>'],
  [/\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b/g, '<ip>'],
  [
    new RegExp(
      `\\b(?:${H}(?::${H}){0,5}::${H}(?::${H}){0,5}|(?:${H}:){1,6}:${H}|${H}(?::${H}){2,7})\\b`,
      'g',
    ),
    '<ip>',
  ],
  [/\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+/g, '<token>'],
  [/\/Users\/[^/\s]+/g, '/Users/<user>'],
  [/\/home\/[^/\s]+/g, '/home/<user>'],
  [/C:\\Users\\[^\\\s]+/gi, 'C:\\Users\\<user>'],
];

export function redactDiagnostics(text) {
  let out = String(text ?? '');
  for (const [pattern, replacement] of redactions) out = out.replace(pattern, () => replacement);
  return out.slice(0, maxCrashTextChars);
}

function isoOfSeconds(seconds) {
  const d = new Date(Number(seconds) * 1000);
  return Number.isNaN(d.getTime()) ? String(seconds) : d.toISOString();
}

export function buildDiagnostics(now = new Date()) {
  const os = currentPlatform();
  let text = '';
  text += 'tarnwick diagnostics\n';
  text += `app: ${appVersion}\n`;
  text += `os: ${os}\n`;
  text += `generated: ${now.toISOString()}\n`;
  text += `reports: ${reports.length}\n`;
  text += '\n';
  text += '(local crash reports only — no messages, contacts, keys, or IP)\n';
  if (reports.length === 0) return `${text}(no crash reports)\n`;
  const blocks = reports.map((r, i) => [
    `--- #${i + 1} [${r.source}] ${isoOfSeconds(r.timestamp)} · ${r.appVersion} · ${r.os} ---`,
    `error: ${redactDiagnostics(r.error)}`,
    `stack: ${redactDiagnostics(r.stack)}`,
  ].join('\n'));
  return `${text}${blocks.join('\n\n')}\n`;
}

export function resetCrashReportsForTests() {
  reports = [];
}
