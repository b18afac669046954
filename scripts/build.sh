#!/usr/bin/env bash
# Configures and builds into ./build (Release with debug info, Ninja). Later -D arguments
# override the defaults given here (scripts/test.sh changes them under CI).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_DEBUG_INFO=ON -DCMAKE_UNITY_BUILD=OFF \
  "-DKORVO_TEST_FLAGS=-Og;-g1" "$@" >/dev/null
jobs=$(nproc)
ninja -C build -j "$jobs"
