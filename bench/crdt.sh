#!/usr/bin/env bash
# The CRDT extension's cost: message writes into replicated and plain
# tables, and a full export and apply into a fresh database.
# Builds bench/crdt.cpp against the native core of an existing build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
NATIVE=apps/client/native
OUT="$BUILD/bin/bench-crdt"
if [ ! -x "$OUT" ] || [ bench/crdt.cpp -nt "$OUT" ] || [ "$BUILD/libtarnwick_core.a" -nt "$OUT" ]; then
  c++ -std=c++23 -O2 -DNDEBUG -I "$NATIVE/src" -I third_party/sqlite bench/crdt.cpp -o "$OUT" \
    "$BUILD/libtarnwick_core.a" "$BUILD/libsqlite3.a" \
    $(pkg-config --libs libsodium libargon2 libpcre2-8 libcurl) -ldl -lm -lpthread
fi
exec "$OUT" "$BUILD/bin/extensions/crsqlite.so"
