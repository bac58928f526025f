#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build-fuzz/, runs each
# for the given number of seconds (default 30), then replays every checked-in
# seed corpus (fuzz/corpus/<target>/) once. With 0 seconds it only replays.
#
#   scripts/fuzz.sh [seconds-per-target]
#
# New inputs a run finds go to build-fuzz/fuzz-run/corpus/<target>/, kept
# for the next run; crashing inputs go to build-fuzz/fuzz-run/artifacts/ and
# make the script fail after all targets have run. To look at one:
#   VESK_FUZZ_VERBOSE=1 build-fuzz/fuzz/fuzz_<target> <input>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

"$root/scripts/install-deps.sh"
build=$root/build-fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVESK_SANITIZE=address,undefined \
  -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers -- -j"$(nproc)"

run=$build/fuzz-run
mkdir -p "$run/artifacts" "$run/tmp"
export TMPDIR=$run/tmp
# The targets' scratch files (record stores), in memory when possible: the
# store syncs every save.
VESK_FUZZ_SCRATCH=$(mktemp -d /dev/shm/vesk-fuzz.XXXXXX 2>/dev/null || mktemp -d)
export VESK_FUZZ_SCRATCH
trap 'rm -rf "$VESK_FUZZ_SCRATCH"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for seeds in "$root"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  binary=$build/fuzz/fuzz_$target
  log=$run/$target.log
  if [[ ! -x $binary ]]; then
    echo "$target: no fuzzer built" >&2
    failed+=("$target")
    continue
  fi
  status=ok
  if ((seconds > 0)); then
    mkdir -p "$run/corpus/$target"
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$run/artifacts/$target-" "$run/corpus/$target" "$seeds" >"$log" 2>&1; then
      status="FAILED (see $log)"
    fi
  fi
  # Every seed once, given as files so that nothing is written next to them:
  # the golden examples and the inputs of fixed findings.
  if ! "$binary" "$seeds"* >"$log.replay" 2>&1; then
    status="FAILED on a seed (see $log.replay)"
  fi
  summary="$(find "$seeds" -type f | wc -l) seeds replayed"
  if ((seconds > 0)); then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    summary="${runs:-0} runs in ${seconds}s, $summary"
  fi
  echo "$target: $summary: $status"
  [[ $status == ok ]] || failed+=("$target")
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  ls "$run/artifacts" >&2 || true
  exit 1
fi
echo "fuzzing passed"
