#!/usr/bin/env bash
# A new own device's catch-up through change sync in real windows, beside the
# same export and apply through tarnwick-cmd alone and a plain copy of the
# same rows (bench-plain-copy, which make bench builds), and a contact's
# catch-up on its conversation.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/own-sync.mjs
