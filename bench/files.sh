#!/usr/bin/env bash
# Chunked file reads and writes through the native commands, beside cat and cp.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/files.mjs "${BUILD:-build}/bin/tarnwick-cmd"
