#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it (extra arguments are passed on,
# e.g. --background).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Its own build tree without the tests, so the program that runs carries no test hooks.
cmake -S . -B build-app -G Ninja -DVRL_BUILD_TESTS=OFF
cmake --build build-app -j "$(nproc)" --target ventorel-desktop
exec build-app/src/ventorel-desktop "$@"
