#!/usr/bin/env bash
# A profile of 10000 messages against an empty one at unlock: load time,
# heap, PSS, cost per message (the real app under its own X server).
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/message-load.mjs
