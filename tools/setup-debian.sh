#!/bin/bash
# Installs what the build, the tests and the test host need on Debian 12.
# Idempotent and quiet; run as root (or with sudo available).
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential g++-multilib cmake ninja-build pkg-config
  libssl-dev:i386 libjpeg62-turbo-dev:i386 liblcms2-dev:i386
  libbenchmark-dev:i386 googletest
  libxml2-dev:i386 clang libclang-rt-14-dev
  openssl netpbm icc-profiles-free
  libre2-dev:i386
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
