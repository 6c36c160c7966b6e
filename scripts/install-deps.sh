#!/usr/bin/env bash
# Makes sure this machine can build and test Quillon: a 32-bit (i386) toolchain
# and the i386 libraries, the header-only libraries, and the tools the tests
# compare against (U-Boot's mkenvimage / fw_printenv, Xvfb for the window test).
# As root it installs what is missing; otherwise it prints what to install.
set -euo pipefail

packages=(
  g++-multilib          # -m32 C++ compiler and 32-bit libstdc++
  cmake make pkg-config
  googletest            # GoogleTest source, built 32-bit with the project
  libcli11-dev          # command-line parsing (header only)
  libtomlplusplus-dev   # board.toml (header only)
  zlib1g-dev:i386       # reference CRC-32 in tests
  libx11-dev:i386       # the window model's X11 view
  libbenchmark-dev:i386 # bench/
  u-boot-tools          # mkenvimage, fw_printenv
  xvfb x11-apps imagemagick  # a window under a virtual display, and its screenshot
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

if [ "$(id -u)" -ne 0 ]; then
  echo "Quillon needs these packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  [ $need_i386 -eq 1 ] && echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
[ $need_i386 -eq 1 ] && dpkg --add-architecture i386
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
