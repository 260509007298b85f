#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it (extra arguments are passed on,
# e.g. --background).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target ventorel-desktop
exec build/src/ventorel-desktop "$@"
