#!/usr/bin/env bash
# A chat message between two real windows, from the Enter in one to the text
# shown in the other, beside two bare web-engine windows doing the same over a
# raw data channel, in a namespace of its own like the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/chat.mjs
