#!/usr/bin/env bash
# Idle CPU of the setup, unlock and main screens in the real window under
# Xvfb (BENCH_SOFTWARE_GL=1: with software WebGL), in a namespace of its own like the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/idle-cpu.mjs
