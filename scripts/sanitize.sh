#!/usr/bin/env bash
# Builds and runs the test suite under sanitizers:
#   address,undefined  every test, in build-asan/
#   thread             the threaded suites (label "threads"), in build-tsan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

BUILD_DIR=build-asan BUILD_TYPE=Debug "$root/scripts/build.sh" -DVESK_SANITIZE=address,undefined
(cd "$root/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900)

BUILD_DIR=build-tsan BUILD_TYPE=Debug "$root/scripts/build.sh" -DVESK_SANITIZE=thread
(cd "$root/build-tsan" &&
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j"$jobs" -L threads --timeout 900)
