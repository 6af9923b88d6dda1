#!/usr/bin/env bash
# Builds the benchmarks (-DKASSE_BENCH=ON, optimised), writes the demo installation with a million
# articles once into build/bench-data and runs on it, each against SQLite on the same data where there is
# a counterpart: the table store (the summary gives the ratio of each pair, first with shared opens, as the
# register works beside the back office, then with exclusive ones); resolving and pricing one code of each
# kind, with the tables kept open and opened per procedure; booking a ten-line receipt (the register's own
# tables are created in DATEN); the sales screen (key-to-screen and idle round, p50/p99). Extra arguments
# go to the Google Benchmark programs (e.g. --benchmark_filter=Seek, --benchmark_repetitions=5). The runs
# change article stock figures and append barcode rows to a working copy; the data stay usable for the
# next run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/bench
data=build/bench-data
articles=${KASSE_BENCH_ARTICLES:-1000000}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKASSE_BENCH=ON >/dev/null
cmake --build "$dir" -j "${KASSE_BUILD_JOBS:-4}" \
  --target kasse-bench kasse-pricing-bench kasse-booking-bench kasse-sales-bench kasse-closing-bench kasse-demo-data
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
"$dir/bench/booking/kasse-booking-bench" --data "$data"
# 1, 2 and 4 registers (processes) booking at once on 20 shared articles against 20 each, then every
# receipt, stock row and index checked.
"$dir/bench/booking/kasse-booking-bench" --data "$data" --registers
# The sales screen: Enter on a scanned EAN to the redrawn screen, and the main loop's idle round.
"$dir/bench/sales/kasse-sales-bench" --data "$data"
# The daily closing of 5,000 receipts (20,000 lines).
"$dir/bench/closing/kasse-closing-bench" --data "$data"
# The fiscal export of a year of one register (100,000 receipts, 400,000 lines, 365 closings).
cmake --build "$dir" -j "${KASSE_BUILD_JOBS:-4}" --target kasse-dsfexport-bench
"$dir/bench/dsfexport/kasse-dsfexport-bench" --data "$data"
