#!/usr/bin/env bash
# Envelopes through the command dispatcher beside the raw library calls, a
# seal through tarnwick-cmd beside a minimal line server, and the cost of one
# identity derivation.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${BUILD:-build}/bin"
exec "$bin/bench-crypto" "$bin/tarnwick-cmd" "$bin/bench-seal-lines"
