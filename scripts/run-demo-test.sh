#!/usr/bin/env bash
# `run-demo.sh` against stand-ins of the demo's services (copies of sleep and socat at the services' places),
# on two ports this test picks (a copy of the script with them; the demo's own ports may be in use on this
# machine):
# - `--stop` after the installation was deleted ends the demo's own service of an earlier run (found through
#   its pid file outside the installation) and leaves alone a process that is not the demo's, even when a pid
#   file names it;
# - `--stop` from a path to the checkout through a link ends the demo's services, also one found only by its
#   port;
# - with another program on one port, neither `--stop` nor a run ends anything or changes a file; both exit
#   non-zero and name that program.
# Prints "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
base=$(cd "$(mktemp -d)" && pwd -P)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$base"' EXIT

passed=0 failed=0
check() {
  if [ "$2" = 0 ]; then passed=$((passed + 1)); echo "ok   $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}
# Whether something listens on TCP port $1 of this machine.
listening() {
  awk -v p="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p {f = 1} END {exit !f}' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
# A port nothing uses, from the range of none of the programs' fixed ports.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    awk -v p="$(printf ':%04X' "$p")" 'substr($2, length($2) - 4) == p {f = 1} END {exit f}' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null && [ "$p" != "${1:-}" ] && { echo "$p"; return; }
  done
}
signing=$(free_port)
backoffice=$(free_port "$signing")
# A checkout of the script alone under $1, with the test's ports.
checkout() {
  mkdir -p "$1/scripts" "$1/demo/QDN/KASSE" "$1/build/release/tools"
  sed "s/^signing_port=8002 backoffice_port=8090\$/signing_port=$signing backoffice_port=$backoffice/" \
    "$here/run-demo.sh" >"$1/scripts/run-demo.sh"
  grep -q "^signing_port=$signing backoffice_port=$backoffice\$" "$1/scripts/run-demo.sh" ||
    { echo "FAIL the script's ports cannot be set"; exit 1; }
}
# Starts program $1 with the arguments that follow from its own folder; its pid in $started once it runs
# the program (and listens, when it is given a port with -p PORT first).
start() {
  local port=
  if [ "$1" = -p ]; then port=$2; shift 2; fi
  (cd "$(dirname "$1")" && exec "$@" >/dev/null 2>&1) &
  started=$!
  pids+=("$started")
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$started/exe")" = "$1" ] && { [ -z "$port" ] || listening "$port"; } && return
    sleep 0.05
  done
  echo "FAIL the stand-in $1 did not start"
  exit 1
}
# A listener on port $2 under the program file $1.
listener() { start -p "$2" "$1" "TCP-LISTEN:$2,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null; }
# Whether process $1 (a child of this script) ends within five seconds; an ended one is reaped.
ended() {
  local state
  for _ in $(seq 50); do
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    if [ -z "$state" ] || [ "$state" = Z ]; then
      wait "$1" 2>/dev/null
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# Every file, link and folder below $1 with its kind, mode, target and content.
snapshot() {
  (cd "$1" && find . -printf '%p %y %m %l\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# --stop after the installation was deleted.
tree=$base/deleted
checkout "$tree"
cp "$(command -v sleep)" "$tree/demo/QDN/KASSE/orlimo"
start "$tree/demo/QDN/KASSE/orlimo" 300
service=$started
echo "$service" >"$tree/demo/orlimo.pid"
# A program that is not the demo's, under a pid file of the demo (a pid handed out again).
sleep 300 &
stranger=$!
pids+=("$stranger")
echo "$stranger" >"$tree/demo/backoffice.pid"
rm -rf "$tree/demo/QDN"
bash "$tree/scripts/run-demo.sh" --stop >"$base/out" 2>&1
check "--stop exits 0" $?
ended "$service"
check "the demo's service of an earlier run is ended after its installation was deleted" $?
kill -0 "$stranger" 2>/dev/null
check "a process that is not the demo's own is left alone" $?
[ ! -e "$tree/demo/orlimo.pid" ] && [ ! -e "$tree/demo/backoffice.pid" ]
check "the pid files are gone" $?

# A checkout at $1 with both services standing in: the signing service ($service, under its pid file) and
# the back-office ($stand_in, on its port; under its pid file too with "pid file").
services() {
  tree=$1
  checkout "$tree"
  cp "$(command -v sleep)" "$tree/demo/QDN/KASSE/orlimo"
  cp "$(command -v socat)" "$tree/build/release/tools/kasse-backoffice"
  start "$tree/demo/QDN/KASSE/orlimo" 300
  service=$started
  echo "$service" >"$tree/demo/orlimo.pid"
  listener "$tree/build/release/tools/kasse-backoffice" "$backoffice"
  stand_in=$started
  [ "${2:-}" != "pid file" ] || echo "$stand_in" >"$tree/demo/backoffice.pid"
}

# --stop from a path through a link to the checkout; the back-office is found only by its port.
services "$base/linked"
ln -s "$tree" "$base/link"
(cd "$base/link" && bash scripts/run-demo.sh --stop) >"$base/out" 2>&1
check "--stop through a link exits 0" $?
ended "$service"
check "--stop through a link ends the demo's service named in its pid file" $?
ended "$stand_in"
check "--stop through a link ends the demo's service that holds its port" $?
[ ! -e "$tree/demo/orlimo.pid" ]
check "--stop through a link removes the pid file" $?
! grep -q "not the demo's own" "$base/out"
check "--stop through a link takes the demo's services for its own" $?

# Another program on the signing service's port.
services "$base/taken" "pid file"
mkdir -p "$base/elsewhere"
cp "$(command -v socat)" "$base/elsewhere/other"
listener "$base/elsewhere/other" "$signing"
other=$started
before=$(snapshot "$tree")
for args in --stop ""; do
  name=${args:-a run}
  bash "$tree/scripts/run-demo.sh" $args >"$base/out" 2>&1
  [ $? != 0 ]
  check "$name with another program on a port exits non-zero" $?
  grep -q "held by process $other ($base/elsewhere/other)" "$base/out"
  check "$name names the other program" $?
  kill -0 "$service" 2>/dev/null && kill -0 "$stand_in" 2>/dev/null && kill -0 "$other" 2>/dev/null
  check "$name ends neither of the demo's services nor the other program" $?
  [ "$(snapshot "$tree")" = "$before" ]
  check "$name changes no file" $?
done

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
