#!/usr/bin/env bash
# Opens the cash-book spreadsheet export in LibreOffice (headless Calc) and checks the cells it reads.
# Kept out of the normal test run because LibreOffice is large and slow to start; the tests parse the
# same workbook with an XML parser. Installs libreoffice-calc-nogui when it is missing (Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v soffice >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends libreoffice-calc-nogui
fi
build=${KASSE_BUILD_DIR:-build/check-spreadsheet}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${KASSE_BUILD_JOBS:-4}" --target documents_test
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The test that writes the cash book as a spreadsheet keeps a copy of the workbook here.
KASSE_KEEP_SPREADSHEET="$work/kassenbuch.xml" "$build/register/documents/documents_test" \
  --gtest_filter=ListExport.MissingFormGivesAWellFormedSpreadsheet >/dev/null
# Field separator ",", text delimiter '"', character set UTF-8 (76).
soffice --headless -env:UserInstallation=file://"$work/profile" --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' \
  --outdir "$work" "$work/kassenbuch.xml" >/dev/null 2>&1
csv="$work/kassenbuch.csv"
fail=0
expect() {
  if ! grep -qF -- "$1" "$csv"; then
    echo "missing in the converted sheet: $1"
    fail=1
  fi
}
expect 'POS,EINGANG,AUSGANG,BESTAND,IDN,DATUM,ST,INFO'
expect '1,    114.50,          ,264.5,1,01.12.26,19,Bareinnahme'
expect '2,      9.00,          ,273.5,1,01.12.26,7,Bareinnahme'
expect '3,          ,    -12.30,261.2,1,01.12.26,19,Büromaterial & <Porto>'
expect '4,      5.00,          ,266.2,2,02.12.26,19,Bareinnahme'
if [ $fail -ne 0 ]; then
  echo "--- converted sheet:"
  cat "$csv"
  exit 1
fi
echo "spreadsheet opens in LibreOffice with the expected cells"
