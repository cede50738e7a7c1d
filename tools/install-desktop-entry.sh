#!/usr/bin/env bash
# `make run`'s install step: puts the desktop entry and the icon (hicolor
# theme) under the user's data directory, so the desktop's launcher and task
# bar show tarnwick with its icon. The entry starts the given binary.
#   bash tools/install-desktop-entry.sh /path/to/build/bin/tarnwick
set -euo pipefail
binary=${1:?usage: install-desktop-entry.sh BINARY}
[[ $binary == /* ]] || binary="$PWD/$binary"
cd "$(dirname "$0")/.."
[[ $binary != *[[:cntrl:]]* ]] || { echo "install-desktop-entry: a control character in the path: $binary" >&2; exit 1; }
data=${XDG_DATA_HOME:-$HOME/.local/share}
icons=apps/client/native/icons

# The Exec key's quoting: inside double quotes, " ` $ and \ take a
# backslash; then the value's own escaping doubles every backslash, and a
# literal % is written %%.
quoted=$(printf '%s' "$binary" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')

install -d -m 755 "$data/applications"
sed -e "s|^Exec=.*|Exec=\"$(printf '%s' "$quoted" | sed -e 's/[|&\\]/\\&/g')\"|" \
  "$icons/tarnwick.desktop" >"$data/applications/tarnwick.desktop.new"
chmod 644 "$data/applications/tarnwick.desktop.new"
mv "$data/applications/tarnwick.desktop.new" "$data/applications/tarnwick.desktop"

theme=$data/icons/hicolor
install -D -m 644 "$icons/32x32.png" "$theme/32x32/apps/tarnwick.png"
install -D -m 644 "$icons/128x128.png" "$theme/128x128/apps/tarnwick.png"
install -D -m 644 "$icons/128x128@2x.png" "$theme/256x256/apps/tarnwick.png"
install -D -m 644 "$icons/tarnwick.svg" "$theme/scalable/apps/tarnwick.svg"

# Desktops that cache their menus and icons pick the new files up at once.
if command -v update-desktop-database >/dev/null; then update-desktop-database -q "$data/applications" || true; fi
if command -v gtk-update-icon-cache >/dev/null && [ -f "$theme/index.theme" ]; then
  gtk-update-icon-cache -q -t "$theme" || true
fi
echo "[run] desktop entry: $data/applications/tarnwick.desktop"
