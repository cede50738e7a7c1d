#!/usr/bin/env bash
# Seconds from a restarted peer's unlock to the first message delivered to
# it, beside the same for a first link between two fresh windows.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/restart.mjs
