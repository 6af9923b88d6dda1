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
# The optimised build first; its tests then run while the sanitizer build goes on beside them at the
# lowest priority: the tests mostly wait (on terminals, pauses, child processes), and the build takes the
# processors whenever they do, without slowing a test that needs them.
status=0
if ! ninja -C build/test-release -j "$jobs"; then
  phase_done "build: release"
  report
  exit 1
fi
phase_done "build: release"
asan_log=build/test-asan/build.log
nice -n 19 ninja -C build/test-asan -j "$jobs" >"$asan_log" 2>&1 &
asan_build=$!
echo "== tests: release (the sanitizer build beside them: $asan_log)"
(cd build/test-release && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
phase_done "tests: release"
if ! wait $asan_build; then
  tail -n 50 "$asan_log"
  phase_done "build: asan"
  report
  exit 1
fi
phase_done "build: asan rest"
echo "== tests: asan"
(cd build/test-asan && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
phase_done "tests: asan"
report
exit $status
