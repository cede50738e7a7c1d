#!/usr/bin/env bash
# Renders the application icon (apps/client/native/icons/tarnwick.svg) into
# the PNG sizes the window, the desktop entry and the page's favicon use.
# The results are committed; run this again only to change the icon.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh librsvg2-bin
icons=apps/client/native/icons
render() { rsvg-convert --width "$1" --height "$1" --format png --output "$2" "$icons/tarnwick.svg"; }
render 32 "$icons/32x32.png"
render 128 "$icons/128x128.png"
render 256 "$icons/128x128@2x.png"
render 1024 apps/client/static/tarnwick.png
