#!/usr/bin/env bash
# Builds the server and the whole test suite under a sanitizer and runs every test:
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, in ./build-asan
#   scripts/sanitize.sh tsan   ThreadSanitizer, in ./build-tsan
# Further arguments go to ctest (e.g. -R Gateway). The servers the tests start are built the
# same way and run with the default number of worker threads. Every report, of a test or of
# a server it started, lands in <build folder>/sanitizer/ and fails the run.
# Not part of scripts/test.sh: each build and run takes several times the normal one.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-}"
case "$kind" in
  asan | tsan) shift ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac
dir="build-$kind"
jobs="${KORVO_SANITIZE_JOBS:-3}"
# -O1 -g1: line numbers in the reports at a fraction of the cost of full debug information.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DKORVO_SANITIZE="$kind" -DKORVO_DEBUG_INFO=ON -DCMAKE_UNITY_BUILD=ON "-DKORVO_TEST_FLAGS=-O0;-g1" \
  -DKORVO_TESTS=ON >/dev/null
nice -n 5 ninja -C "$dir" -j "$jobs"

reports="$PWD/$dir/sanitizer"
rm -rf "$reports"
mkdir -p "$reports"
unset KORVO_WORKER_THREADS
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
# The one suppression file names each false report it passes over, and why.
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
status=0
(cd "$dir" && ctest --output-on-failure -j 4 --timeout 1200 "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/*
  echo "sanitizer reports: $(ls "$reports" | wc -l) (in $reports)" >&2
  status=1
fi
exit "$status"
