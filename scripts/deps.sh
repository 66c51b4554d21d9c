#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, and
# only when one of them is missing (one apt-get update first).
set -euo pipefail
packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libbz2-dev libgtk2.0-dev libdivsufsort-dev
  googletest libgtest-dev libgmock-dev
  xvfb x11-utils xdotool imagemagick libx11-dev
  libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev ca-certificates
  bzip2 zstd xdelta3 time bsdiff eatmydata minisign nginx python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
