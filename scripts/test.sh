#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
python3 scripts/check_layers.py
# CI builds once from a fresh clone and never debugs the result: the server library stays at
# -O2, but without debug information (a third of its compile time) and in unity batches
# (half of it). Local builds keep both off, for debugging and quick incremental rebuilds.
# The test sources, most of the build's compile time, go without optimisation or debug
# information there; what they test is the library, built as above.
ci_flags=()
if [ -n "${CI:-}" ] && [ "${CI}" != false ]; then
  ci_flags=(-DKORVO_DEBUG_INFO=OFF -DCMAKE_UNITY_BUILD=ON "-DKORVO_TEST_FLAGS=-O0;-g0")
fi
bash scripts/build.sh -DKORVO_TESTS=ON "${ci_flags[@]}"
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)
# Each fuzz target for a bounded time (KORVO_FUZZ_SECONDS), so that a regression in the
# readers of outside input is caught here; KORVO_SKIP_FUZZ=1 leaves the step out.
if [ "${KORVO_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh
fi
