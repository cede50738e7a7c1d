// Text formatters of the conversation, in the user's locale.

const DAY_MS = 86400000;

function localMidnight(ms) {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// "Today", "Yesterday", a weekday within the week (future days included),
// else the month and day, with the year when it is not this year.
export function formatDayLabel(ms, now = Date.now()) {
  // rounding absorbs the hour a daylight-saving change adds or takes
  const days = Math.round((localMidnight(now) - localMidnight(ms)) / DAY_MS);
  if (days === 0) return 'Today';
  if (days === 1) return 'Yesterday';
  const date = new Date(ms);
  if (days < 7) return date.toLocaleDateString(undefined, { weekday: 'long' });
  const sameYear = date.getFullYear() === new Date(now).getFullYear();
  return date.toLocaleDateString(undefined, sameYear ? { month: 'long', day: 'numeric' } : { month: 'long', day: 'numeric', year: 'numeric' });
}

export function formatTime(ms) {
  return new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

// Every size the screens show, in binary units under their own names (a
// "MiB" is 1024 KiB): one decimal, left out when it is zero.
const byteUnits = ['KiB', 'MiB', 'GiB', 'TiB'];

export function formatBytes(count) {
  const n = Number(count) || 0;
  if (Math.abs(n) < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < byteUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  let text = value.toFixed(1);
  // 1023.96 KiB rounds up into the next unit.
  if (Number(text) >= 1024 && unit < byteUnits.length - 1) {
    unit += 1;
    text = (value / 1024).toFixed(1);
  }
  return `${text.endsWith('.0') ? text.slice(0, -2) : text} ${byteUnits[unit]}`;
}

export function formatCallDuration(ms) {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return `${h}h ${m}m ${r}s`;
  if (m > 0) return `${m}m ${r}s`;
  return `${r}s`;
}
