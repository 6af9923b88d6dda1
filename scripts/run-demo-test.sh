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
#   non-zero and name that program;
# - from a path with a blank, a whole run (the build's programs standing in) starts both services, a second
#   run ends them and starts its own, and `--stop` ends those;
# - run by a user other than root while a program of yet another user listens on a port (the holder cannot
#   be seen in /proc), neither `--stop` nor a run ends anything or writes a file; both exit non-zero and say
#   the port is held by another user. This part needs root to take on the users; without it, it is skipped.
# Prints "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
base=$(cd "$(mktemp -d)" && pwd -P)
pids=()
# The services the demo script started are ended too (by their pid files).
trap 'for p in "${pids[@]}" $(cat "$base"/*/demo/*.pid "$base"/*/*/demo/*.pid 2>/dev/null); do
  kill "$p" 2>/dev/null; done; rm -rf "$base"' EXIT

passed=0 failed=0
check() {
  if [ "$2" = 0 ]; then passed=$((passed + 1)); echo "ok   $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}
# Whether something listens on TCP port $1 of this machine.
listening() {
  awk -v p="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p {f = 1} END {exit !f}' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
# A port nothing uses, from the range of none of the programs' fixed ports, and none of the ports given.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    awk -v p="$(printf ':%04X' "$p")" 'substr($2, length($2) - 4) == p {f = 1} END {exit f}' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null && [[ " $* " != *" $p "* ]] && { echo "$p"; return; }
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
# the program (and listens, when it is given a port with -p PORT first; as user USER with -u USER first).
start() {
  local port= as=()
  if [ "$1" = -u ]; then as=(setpriv --reuid="$2" --regid="$(id -gn "$2")" --clear-groups); shift 2; fi
  if [ "$1" = -p ]; then port=$2; shift 2; fi
  (cd "$(dirname "$1")" && exec "${as[@]}" "$@" >/dev/null 2>&1) &
  started=$!
  pids+=("$started")
  for _ in $(seq 400); do
    [ "$(readlink "/proc/$started/exe")" = "$1" ] && { [ -z "$port" ] || listening "$port"; } && return
    sleep 0.05
  done
  echo "FAIL the stand-in $1 did not start (process $started: $(cat "/proc/$started/stat" 2>&1))"
  [ -z "$port" ] || ss -ltnpe "sport = :$port"
  exit 1
}
# A listener on port $2 under the program file $1 (as user $3, if given).
listener() { start ${3:+-u "$3"} -p "$2" "$1" "TCP-LISTEN:$2,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null; }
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

kill "$service" "$stand_in" "$other"
if ! { ended "$service" && ended "$stand_in" && ended "$other"; }; then echo "FAIL the stand-ins do not end"; exit 1; fi

# A checkout at $1 that a whole run goes through: installing and building do nothing (cmake from $stubs),
# the services are a small listener on the port they are given (the signing service's from ORLIMO_PORT, as
# orlimo takes it), the register ends at once, the other programs make what the run needs of them.
stubs=$base/bin
mkdir -p "$stubs"
printf '#!/bin/sh\nexit 0\n' >"$stubs/cmake"
chmod 755 "$stubs/cmake"
cc -x c -o "$base/serve" - <<'END' || { echo "FAIL the listener cannot be built"; exit 1; }
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
int main(int argc, char** argv) {
  const char* port = argc > 1 && strspn(argv[1], "0123456789") == strlen(argv[1]) ? argv[1] : getenv("ORLIMO_PORT");
  struct sockaddr_in a = {0};
  int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  if (!port) return 2;
  a.sin_family = AF_INET;
  a.sin_port = htons(atoi(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0) return 1;
  for (;;) pause();
}
END
runnable() {
  local b=$1/build/release
  checkout "$1"
  rm -rf "$1/demo"
  mkdir -p "$b/register/tse" "$b/orlimo" "$b/tools" "$1/dsf"
  printf 'exit 0\n' >"$1/scripts/install-deps.sh"
  touch "$b/build.ninja" "$b/register/kasse.pdf" "$1/dsf/index.xml" "$1/dsf/gdpdu-01-09-2004.dtd"
  printf '#!/bin/sh\ntouch started\n' >"$b/register/kasse"
  printf '#!/bin/sh\nfor d; do :; done\nmkdir -p "$d/DATEN" "$d/INDEX" && touch "$d/DATEN/KS1000.DBF"\n' \
    >"$b/tools/kasse-demo-data"
  printf '#!/bin/sh\nmkdir -p "$1/TSE-DEVICE" && touch "$1/TSE-DEVICE/STATE"\n' >"$b/register/tse/kasse-tse-setup"
  printf '#!/bin/sh\nln -sf /dev/null "$2" && exec sleep 300\n' >"$b/tools/kasse-printer"
  chmod 755 "$b/register/kasse" "$b/tools/kasse-demo-data" "$b/register/tse/kasse-tse-setup" "$b/tools/kasse-printer"
  cp "$base/serve" "$b/orlimo/orlimo"
  cp "$base/serve" "$b/tools/kasse-backoffice"
}
# Runs the demo script of checkout $tree with the arguments given; its output in $base/out. The signing
# service listens on the port $orlimo_port names, if set.
demo() { ORLIMO_PORT=${orlimo_port-$signing} PATH="$stubs:$PATH" bash "$tree/scripts/run-demo.sh" "$@" >"$base/out" 2>&1 </dev/null; }
# The pid in pid file $1, of a process that runs program $2 (the demo's service), or nothing.
service_of() {
  local pid
  pid=$(cat "$1" 2>/dev/null) && [ "$(readlink "/proc/$pid/exe")" = "$2" ] && echo "$pid"
}

# Whether a process runs program $1.
running() {
  local exe
  for exe in /proc/[0-9]*/exe; do [ "$(readlink "$exe")" = "$1" ] && return 0; done
  return 1
}

# Twice and --stop from a path with a blank.
tree="$base/a b/kasse"
runnable "$tree"
signer="$tree/demo/QDN/KASSE/orlimo" office="$tree/build/release/tools/kasse-backoffice"
demo
check "a run from a path with a blank exits 0" $?
first_signer=$(service_of "$tree/demo/orlimo.pid" "$signer")
first_office=$(service_of "$tree/demo/backoffice.pid" "$office")
[ -n "$first_signer" ] && [ -n "$first_office" ] && listening "$signing" && listening "$backoffice"
check "a run from a path with a blank starts both services on their ports" $?
demo
check "a second run from a path with a blank exits 0" $?
ended "$first_signer" && ended "$first_office"
check "a second run from a path with a blank ends the services of the first" $?
second_signer=$(service_of "$tree/demo/orlimo.pid" "$signer")
second_office=$(service_of "$tree/demo/backoffice.pid" "$office")
[ -n "$second_signer" ] && [ -n "$second_office" ] && listening "$signing" && listening "$backoffice"
check "a second run from a path with a blank starts its own services" $?
! grep -q "not the demo's own\|invalid number" "$base/out"
check "a second run from a path with a blank takes the services for the demo's own" $?
demo --stop
check "--stop from a path with a blank exits 0" $?
ended "$second_signer" && ended "$second_office" && ! listening "$signing" && ! listening "$backoffice"
check "--stop from a path with a blank ends every service" $?
[ ! -e "$tree/demo/orlimo.pid" ] && [ ! -e "$tree/demo/backoffice.pid" ]
check "--stop from a path with a blank removes the pid files" $?

# A signing service that does not come to hold its port: the run ends it, says so and exits non-zero before
# the register starts. Table: the port it is given, the message.
mkdir -p "$base/holder"
cp "$(command -v socat)" "$base/holder/holder"
held=$(free_port "$signing" "$backoffice")
listener "$base/holder/holder" "$held"
while read -r port message; do
  rm -f "$tree/demo/QDN/KASSE/started"
  orlimo_port=$port demo
  [ $? != 0 ] && grep -q "$message" "$base/out" && [ ! -e "$tree/demo/QDN/KASSE/started" ]
  check "a run whose signing service listens on port \"$port\" instead stops before the register" $?
  ! running "$signer"
  check "a run whose signing service listens on port \"$port\" instead leaves it ended" $?
  demo --stop
done <<END
$held the signing service did not start:
$(free_port "$signing" "$backoffice" "$held") the signing service (process [0-9]*) does not hold port $signing on 127.0.0.1 and was ended:
END

# Run by a user other than root (the checkout is his) while a program of nobody listens on the signing port.
if [ "$(id -u)" = 0 ]; then
  tree=$base/user/kasse
  runnable "$tree"
  chmod 755 "$base" "$base/elsewhere"
  chown -R 65533:65533 "$base/user"
  listener "$base/elsewhere/other" "$signing" nobody
  other=$started
  before=$(snapshot "$tree")
  for args in --stop ""; do
    name=${args:-a run}
    setpriv --reuid=65533 --regid=65533 --clear-groups env ORLIMO_PORT="$signing" PATH="$stubs:$PATH" \
      bash "$tree/scripts/run-demo.sh" $args >"$base/out" 2>&1 </dev/null
    [ $? != 0 ]
    check "$name with another user's program on a port exits non-zero" $?
    grep -q "held by another user (nobody)" "$base/out"
    check "$name says the port is held by another user" $?
    kill -0 "$other" 2>/dev/null
    check "$name leaves the other user's program alone" $?
    [ "$(snapshot "$tree")" = "$before" ]
    check "$name with another user's program on a port writes nothing" $?
  done
else
  echo "skip a program of another user on a port (needs root)"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
