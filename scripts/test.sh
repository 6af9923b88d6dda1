#!/usr/bin/env bash
# Installs what is needed, builds the project twice (optimised, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
for variant in release asan; do
  dir=build/test-$variant
  san=OFF
  [ "$variant" = asan ] && san=ON
  cmake -S . -B "$dir" -DKASSE_SANITIZE=$san -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$jobs"
done
status=0
for variant in release asan; do
  echo "== tests: $variant"
  (cd build/test-$variant && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
done
exit $status
