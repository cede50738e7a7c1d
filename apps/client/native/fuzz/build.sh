#!/usr/bin/env bash
# Builds the libFuzzer target for the link-preview page parser with clang:
#   bash apps/client/native/fuzz/build.sh [build-dir]   (make fuzz)
# and runs nothing. Run it with e.g.
#   build/bin/fuzz_parse_og -max_total_time=60 -max_len=65536
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-build}/bin"
mkdir -p "$out"
src="$here/../src"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$here/parse_og_fuzz.cpp" "$src/link_preview/parse.cpp" "$src/link_preview/url.cpp" \
  $(pkg-config --cflags --libs libpcre2-8) -lcurl -o "$out/fuzz_parse_og"
echo "[fuzz] built $out/fuzz_parse_og"
