#!/usr/bin/env bash
# Installs what is needed, builds the register and starts it in this terminal on a demo back-office
# installation (data mode 2) under demo/QDN: the tables in DATEN, the indexes in INDEX, the register with
# its settings file in KASSE. The installation is made once and kept between runs.
# For the run, the devices stand in as pseudo-terminals:
# - a barcode scanner and a customer display (socat pairs): write a code into demo/QDN/KASSE/scanner-in
#   (printf '4013880100063\r' > demo/QDN/KASSE/scanner-in), read the display with
#   cat demo/QDN/KASSE/display-out;
# - the receipt printer (kasse-printer): what the register prints, decoded, goes to
#   demo/QDN/KASSE/printer-out.txt (text lines, feeds, cuts, drawer pulses);
# - signing: the service `orlimo` beside the register owns the shop's TSE device (folder TSE-DEVICE there),
#   made ready once through the register's own set-up path; the register signs through it on 127.0.0.1.
#   Stopping it (kill "$(cat demo/orlimo.pid)") lets the next sale complete unsigned, with the
#   failure in kasse.tse and kasse.log.
# - the back-office server: the stand-in `kasse-backoffice` on 127.0.0.1:8090 serves the installation's
#   master data; a second register in demo/OFFLINE (data mode 1, its own tables in DAT) exchanges with it:
#   start it in another terminal with (cd demo/OFFLINE && ./kasse) once the first register runs.
#   Stopping it: kill "$(cat demo/backoffice.pid)".
# Both services keep running after the register ends; `bash scripts/run-demo.sh --stop` ends them. Their pid
# files lie in demo/, outside the installation, so that a run after `rm -rf demo/QDN` still finds them; a
# run ends the services an earlier run left (and a demo service that holds one of their ports without a pid
# file), and never a process that is not the demo's own: when another program holds a port, of whatever
# user, it stops before it ends or writes anything, names that program (another user's, which this user
# cannot see, by its user) and exits non-zero (--stop too). A service it starts must come to hold its port
# itself; else the run ends it and stops before the register starts.
# KASSE_JOBS sets how many compilers run at once (default: the machine's processors).
#
# While a demo register runs (it holds its lock file kasse.RUN), the script touches nothing and stops: its
# devices, stand-ins and programs would be pulled away under it. End the register first (Esc, "Ja").
set -euo pipefail
# The real path: the kernel names a process's program by it, also when the checkout is reached through a
# link.
cd -P "$(dirname "$0")/.."
root=$PWD

# The ports of the signing service (its fixed one) and of the back-office stand-in.
signing_port=8002 backoffice_port=8090
# The demo's services, one index each: name, pid file, the program that is the demo's own, port. Arrays, so
# that a path with blanks stays one word.
names=(orlimo kasse-backoffice)
pidfiles=(demo/orlimo.pid demo/backoffice.pid)
programs=("$root/demo/QDN/KASSE/orlimo" "$root/build/release/tools/kasse-backoffice")
ports=("$signing_port" "$backoffice_port")
# Whether process $1 runs program $2 (also when the program's file was deleted or replaced since it started).
runs_program() {
  local exe
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  [ "$exe" = "$2" ] || [ "$exe" = "$2 (deleted)" ]
}
# The sockets that listen on TCP port $1 (of 127.0.0.1 or any address), from /proc: "inode uid" a line.
listeners() {
  awk -v p="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p {print $10, $8}' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
# Who listens on TCP port $1, one line each (none when nobody does): the process ("pid N", from one search
# of every process's descriptors for the socket), or, when no process this user may look into holds the
# socket (another user's: /proc shows their descriptors to root only), its owner ("user NAME").
port_holders() {
  local inode uid fd user
  while read -r inode uid; do
    fd=$(find /proc/[0-9]*/fd -lname "socket:\[$inode\]" -print -quit 2>/dev/null || true)
    if [ -n "$fd" ]; then
      fd=${fd#/proc/}
      echo "pid ${fd%%/*}"
    else
      user=$(getent passwd "$uid" | cut -d: -f1) || true
      echo "user ${user:-$uid}"
    fi
  done < <(listeners "$1") | sort -u
}
# Whether process $1 alone holds port $2: it listens on it and no other socket does.
holds_port() {
  local inode uid any=1
  while read -r inode uid; do
    [ -n "$(find "/proc/$1/fd" -lname "socket:\[$inode\]" -print -quit 2>/dev/null || true)" ] || return 1
    any=0
  done < <(listeners "$2")
  return $any
}
# Whether process $1 runs: it exists and has not ended (one that ended but that its parent has not
# collected yet holds no port or file any more).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ -n "$stat" ] && [ "${stat:0:1}" != Z ]
}
end_process() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do alive "$1" || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
# Ends the services an earlier run left. When a port is held by a program that is not the demo's own, it
# names that program (or the user whose it is) and returns 1 before it ends anything: every port is looked
# at first. With "check" it only looks.
stop_services() {
  local i pid kind owner exe refused=0 pids=() owners=()
  for i in "${!names[@]}"; do
    pid=
    if [ -f "${pidfiles[i]}" ]; then
      pid=$(cat "${pidfiles[i]}")
      { [[ $pid =~ ^[0-9]+$ ]] && runs_program "$pid" "${programs[i]}"; } || pid=
    fi
    owners[i]=
    while read -r kind owner; do
      if [ "$kind" = user ]; then
        echo "run-demo.sh: port ${ports[i]} on 127.0.0.1, which the demo's ${names[i]} needs, is held by another user ($owner)," >&2
        echo "whose program is not the demo's own: have that user or root end it and run again." >&2
        refused=1
      elif ! runs_program "$owner" "${programs[i]}"; then
        exe=$(readlink "/proc/$owner/exe" 2>/dev/null || echo "?")
        echo "run-demo.sh: port ${ports[i]} on 127.0.0.1, which the demo's ${names[i]} needs, is held by process $owner ($exe)," >&2
        echo "which is not the demo's own: end it (kill $owner) and run again." >&2
        refused=1
      else
        owners[i]+=" $owner"
      fi
    done < <(port_holders "${ports[i]}")
    pids[i]=$pid
  done
  [ $refused = 0 ] || return 1
  [ "${1:-}" != check ] || return 0
  for i in "${!names[@]}"; do
    pid=${pids[i]}
    if [ -n "$pid" ]; then
      echo "run-demo.sh: ending the demo's ${names[i]} of an earlier run (process $pid)"
      end_process "$pid"
    fi
    rm -f "${pidfiles[i]}"
    for owner in ${owners[i]}; do
      if [ "$owner" != "$pid" ]; then
        echo "run-demo.sh: ending the demo's ${names[i]} that holds port ${ports[i]} (process $owner)"
        end_process "$owner"
      fi
    done
  done
}
# Waits until service $1 (its index), just started as process $2, alone holds its port. When it ends first,
# or another program holds the port after ten seconds, it says so with the service's output (file $4) and
# ends the run non-zero; $3 names the service.
await_service() {
  for _ in $(seq 100); do
    holds_port "$2" "${ports[$1]}" && return 0
    alive "$2" || break
    sleep 0.1
  done
  if alive "$2"; then
    end_process "$2"
    rm -f "${pidfiles[$1]}"
    echo "run-demo.sh: $3 (process $2) does not hold port ${ports[$1]} on 127.0.0.1 and was ended:" >&2
  else
    echo "run-demo.sh: $3 did not start:" >&2
  fi
  cat "$4" >&2
  exit 1
}
if [ "${1:-}" = "--stop" ]; then
  if ! stop_services; then
    echo "Nothing was changed." >&2
    exit 1
  fi
  exit 0
fi

for lock in demo/QDN/KASSE/kasse.RUN demo/OFFLINE/kasse.RUN; do
  if [ -f "$lock" ] && ! flock -n "$lock" true 2>/dev/null; then
    echo "run-demo.sh: the register in ${lock%/kasse.RUN} is running; end it first (Esc, \"Ja\")." >&2
    echo "Nothing was changed." >&2
    exit 1
  fi
done
# A port held by another program ends the run before anything is installed or built.
if ! stop_services check; then
  echo "Nothing was changed." >&2
  exit 1
fi
bash scripts/install-deps.sh
# Ninja checks all targets at once: with nothing to build this takes a second or two. A build folder made
# by another generator is made anew.
if [ ! -f build/release/build.ninja ]; then
  rm -rf build/release
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build/release -j "${KASSE_JOBS:-$(nproc)}" --target kasse kasse-demo-data kasse-printer orlimo kasse-tse-setup \
  kasse-backoffice

# Nothing of the installation is written while another program holds a port the demo needs.
if ! stop_services; then
  echo "Nothing was changed." >&2
  exit 1
fi

demo=demo/QDN
if [ ! -f "$demo/DATEN/KS1000.DBF" ]; then
  # --register: register 1 starts set up as a shop has it (cash 001-Bar, EC card 2 as its EC type).
  build/release/tools/kasse-demo-data --articles 2000 --register "$demo"
fi
mkdir -p "$demo/KASSE"
install -m 755 build/release/register/kasse "$demo/KASSE/kasse"
# The help that F1 opens, beside the program (made by the build from register/help/kasse-hilfe.txt).
install -m 644 build/release/register/kasse.pdf "$demo/KASSE/kasse.pdf"
# The fiscal export's folder beside the program, with the description file copied byte for byte.
mkdir -p "$demo/KASSE/dsf" && cp dsf/index.xml dsf/gdpdu-01-09-2004.dtd "$demo/KASSE/dsf/"
kasse_dir=$(cd "$demo/KASSE" && pwd)
# The demo's settings are written anew on every run, so they always name this run's devices.
printf '%s\r\n' \
  '[SYSTEM]' 'KASSE=1' 'SUMME=J' 'PREIS=1' 'RUNDEN=0' 'DEBUG=0' \
  "SCREEN=$kasse_dir/display" "BSCAN=$kasse_dir/scanner" "PORT=$kasse_dir/printer" \
  '[ONLINE]' 'TYPE=0' \
  '[TSE]' 'HOST=127.0.0.1' \
  '[KARTE]' '001=4711,10001,Stammkunde' > "$kasse_dir/kasse.ini"

install -m 755 build/release/orlimo/orlimo "$kasse_dir/orlimo"
if [ ! -f "$kasse_dir/orlimo.ini" ]; then
  letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ key=
  for _ in 1 2 3 4 5 6 7 8; do key+=${letters:RANDOM%26:1}; done
  (umask 077; printf '%s\r\n' '[TSE]' "PUK=$(printf '%06d' $(((RANDOM * 32768 + RANDOM) % 1000000)))" \
    "ADMINPIN=$(printf '%05d' $((RANDOM % 100000)))" "TIMEADMINPIN=$(printf '%05d' $((RANDOM % 100000)))" \
    "SECRETKEY=$key" > "$kasse_dir/orlimo.ini")
fi
if [ ! -f "$kasse_dir/TSE-DEVICE/STATE" ]; then
  mkdir -p "$kasse_dir/TSE-DEVICE"
  build/release/register/tse/kasse-tse-setup "$kasse_dir"
fi
# The second register (demo/OFFLINE) signs through the same service under its own client id.
build/release/register/tse/kasse-tse-setup "$kasse_dir" 2 >/dev/null
(cd "$kasse_dir" && { ORLIMO_ADDRESS=127.0.0.1 nohup ./orlimo C >orlimo.out 2>&1 & echo $! >"$root/demo/orlimo.pid"; })
await_service 0 "$(cat demo/orlimo.pid)" "the signing service" "$kasse_dir/orlimo.out"

# The back-office stand-in and a register that reaches the tables only through it.
# It serves the installation's master data and register records (links, so it always sends their
# current state; the register records appear once the first register has started), not the receipts
# the first register booked there: a register in data mode 1 numbers and keeps its own receipts.
rm -rf demo/BACKOFFICE && mkdir -p demo/BACKOFFICE
for f in "$PWD/$demo"/DATEN/* "$PWD/$demo"/INDEX/* "$PWD/$demo"/DATEN/KT1000.DBF "$PWD/$demo"/DATEN/KT1000.DBT; do
  case "${f##*/}" in KT[2-8]*) ;; *) ln -sf "$f" demo/BACKOFFICE/ ;; esac
done
nohup build/release/tools/kasse-backoffice "$backoffice_port" demo/BACKOFFICE >demo/backoffice.log 2>&1 &
echo $! >demo/backoffice.pid
await_service 1 "$(cat demo/backoffice.pid)" "the back-office stand-in" demo/backoffice.log
mkdir -p demo/OFFLINE/DAT
install -m 755 build/release/register/kasse demo/OFFLINE/kasse
printf '%s\r\n' '[SYSTEM]' 'KASSE=2' 'DEBUG=0' '[ONLINE]' "HOST=127.0.0.1:$backoffice_port" 'TYPE=0' '[TSE]' 'HOST=127.0.0.1' \
  >demo/OFFLINE/kasse.ini

cd "$kasse_dir"
# The device stand-ins live as long as this script; they end with it (the signing service stays).
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
rm -f scanner scanner-in display display-out printer
socat pty,raw,echo=0,link=scanner pty,raw,echo=0,link=scanner-in & pids+=($!)
socat pty,raw,echo=0,link=display pty,raw,echo=0,link=display-out & pids+=($!)
"$OLDPWD/build/release/tools/kasse-printer" printer-out.txt printer >/dev/null & pids+=($!)
for _ in $(seq 50); do
  [ -e scanner ] && [ -e scanner-in ] && [ -e display ] && [ -e display-out ] && [ -e printer ] && break
  sleep 0.1
done
./kasse
