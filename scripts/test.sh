#!/usr/bin/env bash
# Installs what is needed, builds the project twice (optimised, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds. Exits non-zero when anything fails.
# Ends with the time each phase took. KASSE_JOBS sets how many compilers and tests run at once (default:
# the machine's processors).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
mark=$SECONDS
times=()
phase_done() {
  times+=("$(printf '%-16s %5d s' "$1" $((SECONDS - mark)))")
  mark=$SECONDS
}
report() {
  echo "== time per phase"
  printf '%s\n' "${times[@]}"
  printf '%-16s %5d s\n' "whole run" $((SECONDS - start))
}

# The register's parts include and link only the parts below them (register/README.md): checked before
# anything is built.
bash scripts/check-layers.sh --quiet
bash scripts/install-deps.sh
jobs=${KASSE_JOBS:-$(nproc)}
phase_done "set-up"

# Both builds with Ninja: a build folder made earlier by another generator is made anew.
configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}
# The optimised build without debug information, the sanitizer build lightly optimised: both compile
# noticeably faster that way, which keeps the run short on a small machine.
configure build/test-release -DKASSE_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
configure build/test-asan -DKASSE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"
# The two builds in one pass: each keeps the processors busy while the other links or waits on its
# longest file.
ninja -C build/test-release -j "$jobs" &
release_build=$!
ninja -C build/test-asan -j "$jobs" &
asan_build=$!
built=0
wait $release_build || built=1
wait $asan_build || built=1
phase_done "build"
if [ $built -ne 0 ]; then
  report
  exit 1
fi

status=0
for variant in release asan; do
  echo "== tests: $variant"
  (cd build/test-$variant && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
  phase_done "tests: $variant"
done
report
exit $status
