#!/usr/bin/env bash
# Builds bench/NAME.cpp against the native core of the build directory
# (BUILD, default build/) when the source or the core changed, and prints
# the program's path. Used by the bench scripts, not run on its own.
set -euo pipefail
name=$1
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && cd "${BUILD:-build}" && pwd)
out="$build/bin/bench-$name"
src="$root/bench/$name.cpp"
if [ ! -x "$out" ] || [ "$src" -nt "$out" ] || [ "$build/libtarnwick_core.a" -nt "$out" ]; then
  c++ -std=c++23 -O2 -DNDEBUG -I "$root/apps/client/native/src" -I "$root/third_party/sqlite" "$src" -o "$out" \
    "$build/libtarnwick_core.a" "$build/libsqlite3.a" \
    $(pkg-config --cflags --libs libsodium libargon2 libpcre2-8 libcurl) -ldl -lm -lpthread
fi
echo "$out"
