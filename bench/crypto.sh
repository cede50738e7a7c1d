#!/usr/bin/env bash
# Builds and runs bench/crypto.cpp against the native core of the build
# directory (BUILD, default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && cd "${BUILD:-build}" && pwd)
mkdir -p "$build/bench"
c++ -std=c++23 -O2 -I"$root/apps/client/native/src" -I"$root/third_party/sqlite" \
  "$root/bench/crypto.cpp" "$build/libtarnwick_core.a" "$build/libsqlite3.a" \
  $(pkg-config --cflags --libs libsodium libargon2 libpcre2-8 libcurl) -lpthread -ldl -o "$build/bench/crypto"
"$build/bench/crypto"
