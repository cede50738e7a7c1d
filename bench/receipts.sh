#!/usr/bin/env bash
# A read receipt for 25,000 own messages and a send in the same turn,
# through the interface's message store on a real tarnwick-cmd: the send's
# seal and store beside the same send alone, the longest send while the
# marks are written, and the time until they all are.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/receipts.mjs
