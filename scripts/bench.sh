#!/usr/bin/env bash
# Builds the benchmark programs in build-bench/ (Release), runs the micro
# benchmarks and the system benchmark, and writes docs/benchmarks.md and
# docs/benchmarks.png. Run as root: the system benchmark runs daemons, nginx
# and dnsmasq in network namespaces of its own. It takes a few minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
if [[ $(id -u) -ne 0 ]]; then
  echo "bench.sh: run as root (the system benchmark uses network namespaces)" >&2
  exit 1
fi
"$root/scripts/install-deps.sh"

micro=(link/link_bench upstream/payload_indexer_bench sync/codec_bench murkdb/murkdb_bench)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target VESKCore relay_system_bench "${micro[@]##*/}"

# The programs log debug lines to standard output and to VESKCore.log in the
# current directory: both stay in a scratch directory, removed at the end.
results=$(mktemp -d /tmp/veskcore-bench-XXXXXX)
trap 'rm -rf "$results"' EXIT
cd "$results"
for program in "${micro[@]}"; do
  name=${program##*/}
  echo "Running $name..." >&2
  if ! "$build/bench/$program" --benchmark_out="$results/$name.json" \
      --benchmark_out_format=json >/dev/null 2>"$results/$name.err"; then
    cat "$results/$name.err" >&2
    exit 1
  fi
  rm -f VESKCore.log
done
echo "Running the system benchmark..." >&2
"$build/bench/system/relay_system_bench" --out "$results" >/dev/null

python3 "$root/bench/system/write_report.py" "$results" >"$root/docs/benchmarks.md"
gnuplot -e "datadir='$results'" -e "output='$root/docs/benchmarks.png'" \
  "$root/bench/system/benchmarks.gp"
echo "Wrote docs/benchmarks.md and docs/benchmarks.png" >&2
