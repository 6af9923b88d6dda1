#!/usr/bin/env bash
# Installs what is needed, builds the project twice (optimised, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# The register's parts include and link only the parts below them (register/README.md): checked before
# anything is built.
bash scripts/check-layers.sh --quiet
bash scripts/install-deps.sh
jobs=$(nproc)
# The optimised build without debug information, the sanitizer build lightly optimised: both compile
# noticeably faster that way, which keeps the run short on a small machine.
cmake -S . -B build/test-release -DKASSE_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake -S . -B build/test-asan -DKASSE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
for variant in release asan; do
  cmake --build build/test-$variant -j "$jobs"
done
status=0
for variant in release asan; do
  echo "== tests: $variant"
  (cd build/test-$variant && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
done
exit $status
