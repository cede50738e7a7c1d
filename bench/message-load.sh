#!/usr/bin/env bash
# Profiles of 10,000, 100,000 and 1,000,000 messages beside one of 200, each
# opened as the real app under its own X server and unlocked through the
# screen: the time to the main view and to the busiest conversation's newest
# message shown, the JavaScript heap and the PSS, with the load average.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${BUILD:-}" ]; then export TARNWICK_BIN="$BUILD/bin/tarnwick"; fi
exec node bench/message-load.mjs
