// The helper programs' interpreter and their output, line by line.

// Debian's Python, which has the D-Bus bindings, aiortc and the packet
// capture (another python3 may be first on PATH).
export const debianPython = '/usr/bin/python3';

// Calls onLine with each non-empty line the process writes to stdout.
export function lines(proc, onLine) {
  let rest = '';
  proc.stdout.on('data', (d) => {
    rest += d;
    let at;
    while ((at = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, at);
      rest = rest.slice(at + 1);
      if (line.trim()) onLine(line);
    }
  });
}
