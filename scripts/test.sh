#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
python3 scripts/check_layers.py
bash scripts/build.sh -DKORVO_TESTS=ON
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)
# Each fuzz target for a bounded time (KORVO_FUZZ_SECONDS), so that a regression in the
# readers of outside input is caught here; KORVO_SKIP_FUZZ=1 leaves the step out.
if [ "${KORVO_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh
fi
