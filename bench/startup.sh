#!/usr/bin/env bash
# A fresh profile's start of the app to its setup screen painted, beside a
# bare web-engine window's start to its trivial page painted, and where the
# app's time goes (the real windows under their own X server).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/startup.mjs
