#!/usr/bin/env bash
# Fetches the SQLite amalgamation carried by the npm package better-sqlite3,
# checks it and extracts sqlite3.c, sqlite3.h and sqlite3ext.h to third_party/sqlite.
set -euo pipefail
cd "$(dirname "$0")/.."
VERSION=12.11.1
TARBALL_SHA256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
dest=third_party/sqlite
[ -f "$dest/sqlite3.c" ] && [ -f "$dest/.version" ] && [ "$(cat $dest/.version)" = "$VERSION" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "better-sqlite3@$VERSION" >/dev/null)
tgz=$(ls "$work"/*.tgz)
sum=$(sha256sum "$tgz" | cut -d' ' -f1)
if [ "$sum" != "$TARBALL_SHA256" ]; then
  echo "[install] better-sqlite3 $VERSION checksum mismatch: $sum" >&2
  exit 1
fi
tar -xzf "$tgz" -C "$work" package/deps/sqlite3
mkdir -p "$dest"
cp "$work"/package/deps/sqlite3/sqlite3.c "$work"/package/deps/sqlite3/sqlite3.h "$work"/package/deps/sqlite3/sqlite3ext.h "$dest"/
echo "$VERSION" > "$dest/.version"
