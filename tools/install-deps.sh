#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages,
# the npm packages of the web interface, and the SQLite amalgamation.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-websockets-dev
  libqt6webenginecore6-bin libqt6svg6
  libsodium-dev libargon2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libpcre2-dev libbrotli-dev libarchive-dev libboost-dev zlib1g-dev
  libgtest-dev libgmock-dev
  nodejs npm
  xvfb xauth xclip x11-utils xdotool dbus dbus-x11 fonts-dejavu-core ca-certificates iproute2 util-linux
  fonts-noto-color-emoji fonts-noto-cjk
  python3
  desktop-file-utils
  sox nftables python3-dbus python3-gi python3-aiortc python3-websockets python3-cryptography
  minisign openssl python3
)
# Tools that only some targets need (fuzzing, making the sounds) come as arguments.
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node from another source (already on PATH) satisfies nodejs/npm
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if ((${#missing[@]})); then
  echo "[install] apt-get install ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash tools/fetch-sqlite.sh

if [ -f package-lock.json ]; then
  stamp=node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
fi
