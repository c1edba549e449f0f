#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a release build, and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Fails if either fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
status=0

run_suite() {
  local dir=$1; shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
}

# The release build also compiles the benchmarks, so that they keep building.
run_suite build-release -DCMAKE_BUILD_TYPE=Release -DKEL_BENCH=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_SANITIZE=ON

if [ $status -ne 0 ]; then
  echo "test.sh: a test suite failed"
else
  echo "test.sh: both builds passed"
fi
exit $status
