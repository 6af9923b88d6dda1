#!/usr/bin/env bash
# Builds the benchmarks (-DKASSE_BENCH=ON, optimised), writes the demo installation with a million
# articles once into build/bench-data and runs the table-store and SQLite benchmarks on it. The summary at
# the end gives the ratio of each pair, first with shared opens (as the register works beside the back
# office), then with exclusive ones. Then resolving and pricing one code of each kind against the same
# lookups in SQLite (kasse-pricing-bench), with the tables kept open and opened per procedure. Extra arguments go to the benchmark program
# (e.g. --benchmark_filter=Seek, --benchmark_repetitions=5). The runs change article stock figures and
# append barcode rows to a working copy; the data stay usable for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/bench
data=build/bench-data
articles=${KASSE_BENCH_ARTICLES:-1000000}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKASSE_BENCH=ON >/dev/null
cmake --build "$dir" -j "${KASSE_BUILD_JOBS:-4}" --target kasse-bench kasse-pricing-bench kasse-demo-data
if [ ! -f "$data/DATEN/LA1000.DBF" ] || [ "$(cat "$data/ARTICLES" 2>/dev/null)" != "$articles" ]; then
  echo "writing the demo installation with $articles articles into $data"
  rm -rf "$data"
  mkdir -p "$data"
  time "$dir/tools/kasse-demo-data" --articles "$articles" "$data"
  echo "$articles" > "$data/ARTICLES"
fi
"$dir/bench/kasse-bench" --data "$data" "$@"
"$dir/bench/kasse-bench" --data "$data" --exclusive "$@"
"$dir/bench/kasse-pricing-bench" --data "$data" "$@"
"$dir/bench/kasse-pricing-bench" --data "$data" --reopen "$@"
