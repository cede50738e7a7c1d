#!/usr/bin/env bash
# The CRDT extension's cost: message writes into replicated and plain
# tables (one commit each, and inside one transaction), the bookkeeping's
# bytes per message, and a full export and apply into a fresh database.
set -euo pipefail
cd "$(dirname "$0")/.."
exec "${BUILD:-build}/bin/bench-crdt" "${BUILD:-build}/bin/extensions/crsqlite.so"
