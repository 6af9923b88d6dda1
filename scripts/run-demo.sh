#!/usr/bin/env bash
# Installs what is needed, builds the register and starts it in this terminal on a demo back-office
# installation (data mode 2) under demo/QDN: the tables in DATEN, the indexes in INDEX, the register with
# its settings file in KASSE. The installation is made once and kept between runs.
# A barcode scanner and a customer display are simulated on pseudo-terminal pairs (socat) for the run:
# write a code into demo/QDN/KASSE/scanner-in (printf '4013880100063\r' > demo/QDN/KASSE/scanner-in), read the
# display with cat demo/QDN/KASSE/display-out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target kasse kasse-demo-data

demo=demo/QDN
if [ ! -f "$demo/DATEN/KS1000.DBF" ]; then
  build/release/tools/kasse-demo-data --articles 2000 "$demo"
fi
mkdir -p "$demo/KASSE"
install -m 755 build/release/register/kasse "$demo/KASSE/kasse"
kasse_dir=$(cd "$demo/KASSE" && pwd)
if [ ! -f "$demo/KASSE/kasse.ini" ]; then
  printf '%s\r\n' \
    '[SYSTEM]' 'KASSE=1' 'SUMME=J' 'PREIS=1' 'RUNDEN=0' 'DEBUG=0' \
    "SCREEN=$kasse_dir/display" "BSCAN=$kasse_dir/scanner" \
    '[ONLINE]' 'TYPE=0' \
    '[TSE]' 'HOST=' \
    '[KARTE]' '001=4711,10001,Stammkunde' > "$demo/KASSE/kasse.ini"
fi

# The two device pairs live as long as this script; they end with it.
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
cd "$demo/KASSE"
rm -f scanner scanner-in display display-out
socat pty,raw,echo=0,link=scanner pty,raw,echo=0,link=scanner-in & pids+=($!)
socat pty,raw,echo=0,link=display pty,raw,echo=0,link=display-out & pids+=($!)
for _ in $(seq 50); do
  [ -e scanner ] && [ -e scanner-in ] && [ -e display ] && [ -e display-out ] && break
  sleep 0.1
done
./kasse
