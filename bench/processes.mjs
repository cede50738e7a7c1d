// The processes of this namespace's own /proc, as the window benchmarks read
// them: CPU ticks, the web engine's process kinds, the app's process tree.
import { readFileSync, readdirSync } from 'node:fs';

// {name, ppid, ticks (user + system)} of one /proc/.../stat file.
export function readStat(path) {
  const stat = readFileSync(path, 'utf8');
  // The command name is in parentheses and may hold spaces: fields follow its end.
  const close = stat.lastIndexOf(')');
  const fields = stat.slice(close + 2).split(' ');
  return { name: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
}

// Every process: {pid, ppid, name, type (the web engine's --type), ticks}.
export function processes() {
  const list = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      const type = cmdline.find((a) => a.startsWith('--type='))?.slice(7);
      list.push({ pid: Number(entry), type, ...readStat(`/proc/${entry}/stat`) });
    } catch {
      /* ended while being read */
    }
  }
  return list;
}

// The pids of rootPid and every process under it, in the list `all`.
export function descendants(all, rootPid) {
  const mine = new Set([rootPid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!mine.has(p.pid) && mine.has(p.ppid)) {
        mine.add(p.pid);
        grew = true;
      }
    }
  }
  return mine;
}

// Renderers are forked by the zygote and keep its command line.
export function isRenderer(p, byPid) {
  return p.type === 'renderer' || (p.type === 'zygote' && byPid.get(p.ppid)?.type === 'zygote');
}
