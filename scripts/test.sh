#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
python3 scripts/check_layers.py
bash scripts/build.sh -DKORVO_TESTS=ON
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
