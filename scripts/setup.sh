#!/usr/bin/env bash
# Installs everything the build and the tests need, then the front-end's npm packages.
# Safe to run again: apt-get and npm ci only do what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  libcctz-dev tzdata libsodium-dev nlohmann-json3-dev libcurl4-openssl-dev
  libboost1.74-dev libssl-dev libbrotli-dev brotli libprotobuf-dev protobuf-compiler zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libsecret-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openjdk-17-jdk-headless
  xvfb xauth dbus-x11 x11-utils imagemagick
  chromium iproute2 util-linux procps python3 openssl
  fonts-noto-cjk
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -f frontend/package-lock.json ]; then
  lock_sum=$(sha256sum frontend/package-lock.json | cut -d' ' -f1)
  stamp=frontend/node_modules/.setup-stamp
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    (cd frontend && npm ci --no-audit --no-fund)
    echo "$lock_sum" > "$stamp"
  fi
fi
