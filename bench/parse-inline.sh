#!/usr/bin/env bash
# The inline message scanner on hostile lines beside a plain one.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/parse-inline.mjs
