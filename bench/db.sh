#!/usr/bin/env bash
# Message writes and a conversation read through the command dispatcher,
# beside the same statements run directly on the same SQLite build.
set -euo pipefail
cd "$(dirname "$0")/.."
exec "${BUILD:-build}/bin/bench-db"
