#!/usr/bin/env bash
# A 200 MiB file between two real windows over the data channel, beside the
# web view's raw data channel, in a namespace of its own like the end-to-end
# tests; with the peak memory of each window's processes.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/transfer.mjs
