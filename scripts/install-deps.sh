#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Safe to run again: apt-get skips what is already installed.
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
# One query for all of them (one per package takes seconds on a busy machine).
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null | awk '/install ok installed/ {print $1}')
missing=()
for p in "${pkgs[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
