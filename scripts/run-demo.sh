#!/usr/bin/env bash
# Installs what is needed, builds the register and starts it in this terminal on a demo back-office
# installation (data mode 2) under demo/QDN: the tables in DATEN, the indexes in INDEX, the register with
# its settings file in KASSE. The installation is made once and kept between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"

demo=demo/QDN
if [ ! -f "$demo/DATEN/KS1000.DBF" ]; then
  build/release/tools/kasse-demo-data --articles 2000 "$demo"
fi
mkdir -p "$demo/KASSE"
install -m 755 build/release/register/kasse "$demo/KASSE/kasse"
if [ ! -f "$demo/KASSE/kasse.ini" ]; then
  printf '%s\r\n' \
    '[SYSTEM]' 'KASSE=1' 'SUMME=J' 'PREIS=1' 'RUNDEN=0' 'DEBUG=0' \
    '[ONLINE]' 'TYPE=0' \
    '[TSE]' 'HOST=' \
    '[KARTE]' '001=4711,10001,Stammkunde' > "$demo/KASSE/kasse.ini"
fi
cd "$demo/KASSE"
exec ./kasse
