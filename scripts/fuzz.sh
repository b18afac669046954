#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 into ./build-fuzz and runs each for a bounded
# time (KORVO_FUZZ_SECONDS, 30 by default) on its seed corpus. A crash, a hang or a
# sanitizer report fails the run; the reproducer is left in build-fuzz/fuzz as crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${KORVO_FUZZ_SECONDS:-30}"
jobs="${KORVO_FUZZ_JOBS:-$(nproc)}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DKORVO_FUZZ=ON -DKORVO_FUZZ_SECONDS="$seconds" >/dev/null
ninja -C build-fuzz -j "$jobs"
cd build-fuzz/fuzz
# One target per processor: each runs single-threaded and uses its processor fully for its
# whole time, so running them side by side shortens the step without shortening any run.
ctest --output-on-failure -j "$jobs" -R '^fuzz\.'
