#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need: exactly those that are missing,
# named before they are installed. A machine that has them all is left alone (apt-get is not called).
# Exits non-zero, naming the packages, when they cannot be installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  cmake ninja-build mold g++ make pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libncurses-dev libcurl4-openssl-dev ca-certificates
  libboost-dev nlohmann-json3-dev libssl-dev
  libhpdf-dev fonts-liberation libxml2-utils libarchive-dev libpcre2-dev libzint-dev zlib1g-dev
  libsqlite3-dev
  tmux socat qpdf poppler-utils unzip zip libdbd-xbase-perl
)
# One query for all of them (one per package takes seconds on a busy machine). dpkg-query exits non-zero
# as soon as one of them is unknown to it, yet still lists the others: its exit status says nothing here.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true)
installed=$(awk '/ install ok installed$/ {print $1}' <<<"$installed")
missing=()
for p in "${pkgs[@]}"; do
  grep -qxF -- "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps.sh: installing ${missing[*]}"
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
  echo "install-deps.sh: apt-get could not install: ${missing[*]}" >&2
  echo "install-deps.sh: install them (apt-get install ${missing[*]}) and run again." >&2
  exit 1
fi
