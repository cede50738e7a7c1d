// Crash reports of the interface: kept on the device, next to the native ones,
// and scrubbed of keys, addresses, tokens and user names before the
// diagnostics text leaves the store.
import { createStore } from '../platform/store.js';
import { appVersion } from '../platform/config.js';

export const maxCrashTextChars = 4096;

export function platformOf(userAgent) {
  const ua = String(userAgent ?? '');
  if (ua.includes('Win')) return 'windows';
  if (ua.includes('Mac')) return 'macos';
  if (ua.includes('Linux')) return 'linux';
  if (ua.includes('iPhone') || ua.includes('iPad')) return 'ios';
  if (ua.includes('Android')) return 'android';
  return 'unknown';
}

function buildCrashReport({ error, stack, source, nowMs, os }) {
  return {
    id: `crash-${nowMs.toString(16)}-${Math.random().toString(36).slice(2, 8)}`,
    timestamp: Math.floor(nowMs / 1000),
    error: String(error ?? '').slice(0, maxCrashTextChars),
    stack: String(stack ?? '').slice(0, maxCrashTextChars),
    appVersion,
    os,
    source: source || 'ui',
  };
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

// `userAgent` names the platform written into reports.
export function createCrashReports({ commands, log, clock, userAgent }) {
  const os = platformOf(userAgent);
  let reports = [];
  const notifier = createStore();

  async function recordCrashReport(error, stack, source) {
    const report = buildCrashReport({ error, stack, source, nowMs: clock.now(), os });
    reports = [report, ...reports];
    notifier.notify();
    try {
      await commands.dbAddCrashReport({ report });
    } catch (err) {
      // Never rethrown: the boundary that asked must not fail a second time.
      log.db.error('failed to persist crash report:', err);
    }
    return report;
  }

  async function loadCrashReports() {
    try {
      const rows = await commands.dbGetCrashReports();
      reports = Array.isArray(rows) ? rows : [];
      notifier.notify();
    } catch (err) {
      log.db.error('failed to load crash reports:', err);
    }
  }

  function buildDiagnostics() {
    let text = '';
    text += 'tarnwick diagnostics\n';
    text += `app: ${appVersion}\n`;
    text += `os: ${os}\n`;
    text += `generated: ${new Date(clock.now()).toISOString()}\n`;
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

  return {
    recordCrashReport,
    loadCrashReports,
    getCrashReports: () => reports,
    buildDiagnostics,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
