#!/usr/bin/env bash
# Message writes and a conversation read through the command dispatcher,
# beside the same statements run directly on the same SQLite build, and
# conversations of 10k, 100k and 1M messages read through tarnwick-cmd beside
# a minimal line server, the time to open a profile of 10k, 100k and 300k
# messages and the one open that makes the message indexes. Then one
# message's commit on disk, syncing with fsync (before) and with fdatasync
# (the app's).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${BUILD:-build}/bin"
"$bin/bench-db" "$bin/extensions/crsqlite.so" "$bin/tarnwick-cmd" "$bin/bench-message-lines"
before=$("$bin/bench-db-commit-fsync" fsync)
after=$("$bin/bench-db-commit" fdatasync)
echo "per-message commit on disk (median): ${before#fsync } us with fsync before, ${after#fdatasync } us with fdatasync now"
