#!/usr/bin/env bash
# Envelopes through the command dispatcher beside the raw library calls,
# and the cost of one identity derivation.
set -euo pipefail
cd "$(dirname "$0")/.."
exec "${BUILD:-build}/bin/bench-crypto"
