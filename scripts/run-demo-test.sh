#!/usr/bin/env bash
# `run-demo.sh --stop` after the installation was deleted: it ends the demo's own service of an earlier run
# (found through its pid file outside the installation) and leaves alone a process that is not the demo's,
# even when a pid file names it. Prints "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/demo/QDN/KASSE"
cp "$here/run-demo.sh" "$tmp/scripts/"
# The demo's signing service stands in as a copy of sleep at the service's place.
cp "$(command -v sleep)" "$tmp/demo/QDN/KASSE/orlimo"
(cd "$tmp/demo/QDN/KASSE" && exec ./orlimo 300) &
service=$!
pids+=($service)
echo "$service" >"$tmp/demo/orlimo.pid"
# A program that is not the demo's, under a pid file of the demo (a pid handed out again).
sleep 300 &
stranger=$!
pids+=($stranger)
echo "$stranger" >"$tmp/demo/backoffice.pid"
for _ in $(seq 50); do [ "$(readlink "/proc/$service/exe")" = "$tmp/demo/QDN/KASSE/orlimo" ] && break; sleep 0.1; done
rm -rf "$tmp/demo/QDN"

passed=0 failed=0
check() {
  if [ "$2" = 0 ]; then passed=$((passed + 1)); echo "ok   $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}
bash "$tmp/scripts/run-demo.sh" --stop >"$tmp/out" 2>&1
check "--stop exits 0" $?
for _ in $(seq 50); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
wait "$service" 2>/dev/null
! kill -0 "$service" 2>/dev/null
check "the demo's service of an earlier run is ended after its installation was deleted" $?
kill -0 "$stranger" 2>/dev/null
check "a process that is not the demo's own is left alone" $?
[ ! -e "$tmp/demo/orlimo.pid" ] && [ ! -e "$tmp/demo/backoffice.pid" ]
check "the pid files are gone" $?
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
