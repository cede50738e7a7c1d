#!/usr/bin/env bash
# Chunked file reads and writes through the native commands, beside cat and
# cp: through the headless runner, then through the real window's bridge in
# a namespace of its own like the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/files.mjs "${BUILD:-build}/bin/tarnwick-cmd"
