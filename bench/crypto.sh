#!/usr/bin/env bash
# Envelopes through the command dispatcher beside the raw library calls,
# and the cost of one identity derivation.
set -euo pipefail
exec "$(bash "$(dirname "$0")/build-bench.sh" crypto)"
