#!/usr/bin/env bash
# Runs install-deps.sh with stand-ins for dpkg-query and apt-get first on PATH: a machine that lacks one
# package, one that has them all, and one where apt-get fails. Prints "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# dpkg-query as the real one answers: a line per known package, exit 1 when one of them is not installed.
cat >"$tmp/bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
status=0
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  if [[ " $STANDIN_MISSING " == *" $p "* ]]; then
    echo "dpkg-query: no packages found matching $p" >&2
    status=1
  else
    echo "$p install ok installed"
  fi
done
exit $status
SH
cat >"$tmp/bin/apt-get" <<'SH'
#!/usr/bin/env bash
echo "$*" >>"$STANDIN_APT_LOG"
[ "$1" = install ] && exit "${STANDIN_APT_EXIT:-0}"
exit 0
SH
chmod +x "$tmp/bin/dpkg-query" "$tmp/bin/apt-get"

passed=0 failed=0
check() {  # name, condition result
  if [ "$2" = 0 ]; then passed=$((passed + 1)); echo "ok   $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}
run() {  # missing packages, apt-get's exit for install
  : >"$tmp/apt.log"
  STANDIN_MISSING=$1 STANDIN_APT_EXIT=$2 STANDIN_APT_LOG=$tmp/apt.log PATH="$tmp/bin:$PATH" \
    bash "$here/install-deps.sh" >"$tmp/out" 2>&1
}

run "socat" 0
rc=$?
check "one missing: exit 0" $rc
grep -qx "install -y -qq --no-install-recommends socat" "$tmp/apt.log"
check "one missing: apt-get installs exactly that one" $?
grep -q "installing socat" "$tmp/out"
check "one missing: it says which package it installs" $?

run "" 0
rc=$?
check "none missing: exit 0" $rc
[ ! -s "$tmp/apt.log" ]
check "none missing: apt-get is not called" $?

run "socat libdbd-xbase-perl" 100
rc=$?
[ $rc -ne 0 ]
check "apt-get failing: non-zero exit" $?
grep -q "could not install: socat libdbd-xbase-perl" "$tmp/out"
check "apt-get failing: the message names the packages" $?

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
