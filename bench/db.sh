#!/usr/bin/env bash
# Message writes and a conversation read through the command dispatcher,
# beside the same statements run directly on the same SQLite build, and the
# time to open a profile of 10k, 100k and 300k messages.
set -euo pipefail
cd "$(dirname "$0")/.."
exec "${BUILD:-build}/bin/bench-db" "${BUILD:-build}/bin/extensions/crsqlite.so"
