#!/usr/bin/env bash
# The conversation view in the real window: opening and appending to
# conversations of 200, 20,000 and 2,000 sealed messages, the JS heap, the
# decryption rate through the bridge, and parseInline in the window's engine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/screens.mjs
