#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs every Debian package that building, running and testing Orbflash needs.
# Idempotent: it asks apt only for what is missing, and refreshes the package lists
# only when something must be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev
  libudev-dev udev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  umockdev libumockdev-dev
  clang libclang-rt-14-dev clang-format
  binutils
  doxygen scdoc dpkg-dev file
  libcli11-dev nlohmann-json3-dev libre2-dev
  fonts-dejavu-core xvfb xauth librsvg2-bin
  debhelper devscripts lintian abigail-tools appstream desktop-file-utils
  zsh fish bash-completion
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
