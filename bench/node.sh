#!/usr/bin/env bash
# The discovery node with 100, 1,000 and 10,000 clients on loopback, beside a
# minimal relay. Each client is a socket here and one in the server: the
# descriptor limit is raised for both processes.
set -euo pipefail
cd "$(dirname "$0")/.."
want=32768
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want" ]; then ulimit -Hn "$want" 2>/dev/null || true; fi
ulimit -Sn "$(ulimit -Hn)"
if [ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt 12000 ]; then
  echo "bench node: the descriptor limit is $(ulimit -Sn); 10,000 clients need about 10,200" >&2
  exit 1
fi
b="${BUILD:-build}/bin"
exec "$b/bench-node" "$b/tarnwick-node" "$b/bench-node-relay" "$@"
