#!/usr/bin/env bash
# The CRDT extension's cost: message writes into replicated and plain
# tables (one commit each, and inside one transaction), the bookkeeping's
# bytes per message, and a full export and apply into a fresh database.
# Then a new device's catch-up through two tarnwick-cmd processes beside
# bench-plain-copy (BENCH_CRDT_CORES_ONLY=1: that line alone).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${BUILD:-build}/bin"
exec "$bin/bench-crdt" "$bin/extensions/crsqlite.so" "$bin/tarnwick-cmd" "$bin/bench-plain-copy"
