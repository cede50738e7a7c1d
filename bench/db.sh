#!/usr/bin/env bash
# Message writes and a conversation read through the command dispatcher,
# beside the same statements run directly on the same SQLite build.
# Builds bench/db.cpp against the native core of an existing build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
NATIVE=apps/client/native
OUT="$BUILD/bin/bench-db"
if [ ! -x "$OUT" ] || [ bench/db.cpp -nt "$OUT" ] || [ "$BUILD/libtarnwick_core.a" -nt "$OUT" ]; then
  c++ -std=c++23 -O2 -DNDEBUG -I "$NATIVE/src" -I third_party/sqlite bench/db.cpp -o "$OUT" \
    "$BUILD/libtarnwick_core.a" "$BUILD/libsqlite3.a" \
    $(pkg-config --libs libsodium libargon2 libpcre2-8 libcurl) -ldl -lm -lpthread
fi
exec "$OUT"
