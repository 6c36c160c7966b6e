#!/usr/bin/env bash
# Makes sure this machine can build and test Quillon: a 32-bit (i386) toolchain
# and the i386 libraries, the header-only libraries, and the tools the tests
# compare against (U-Boot's mkenvimage / fw_printenv, Xvfb for the window test).
# As root it installs what is missing; otherwise it prints what to install.
# `install-deps.sh arm` adds what the 32-bit ARM build needs: clang with the
# armhf target over Debian's armhf C and C++ libraries and the ARM binutils (gcc's
# ARM cross compiler conflicts with g++-multilib and would remove it), and
# qemu-arm registered with binfmt_misc so that ARM programs start each other.
set -euo pipefail

arm=0
[ "${1:-}" = arm ] && arm=1

packages=(
  g++-multilib          # -m32 C++ compiler and 32-bit libstdc++
  clang                 # the second compiler (make check-clang)
  cmake make pkg-config
  googletest            # GoogleTest source, built 32-bit with the project
  libcli11-dev          # command-line parsing (header only)
  libtomlplusplus-dev   # board.toml (header only)
  zlib1g-dev:i386       # reference CRC-32 in tests
  libx11-dev:i386       # the window model's X11 view
  libbenchmark-dev:i386 # bench/
  u-boot-tools          # mkenvimage, fw_printenv
  clang libclang-rt-14-dev  # the libFuzzer targets (fuzz/), 32-bit runtimes included
  xvfb x11-apps imagemagick  # a window under a virtual display, and its screenshot
)

arm_packages=(
  clang binutils-arm-linux-gnueabihf
  libc6-dev:armhf libstdc++-12-dev:armhf libgcc-12-dev:armhf
  zlib1g-dev:armhf libx11-dev:armhf
  qemu-user qemu-user-binfmt
)
[ $arm -eq 1 ] && packages+=("${arm_packages[@]}")

# ARM programs run under qemu-arm through the kernel's binfmt_misc, so that a
# program another one starts (qlnctl from a test) runs under it too.
register_qemu_arm() {
  [ $arm -eq 1 ] || return 0
  local misc=/proc/sys/fs/binfmt_misc
  [ -e $misc/qemu-arm ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "The ARM tests need qemu-arm registered with binfmt_misc; as root run:" >&2
    echo "  mount -t binfmt_misc binfmt_misc $misc  # if $misc/register is missing" >&2
    echo "  cat /usr/lib/binfmt.d/qemu-arm.conf > $misc/register" >&2
    exit 1
  fi
  [ -e $misc/register ] || mount -t binfmt_misc binfmt_misc $misc
  cat /usr/lib/binfmt.d/qemu-arm.conf > $misc/register
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  register_qemu_arm
  exit 0
fi

foreign=()
dpkg --print-foreign-architectures | grep -qx i386 || foreign+=(i386)
[ $arm -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf && foreign+=(armhf)

if [ "$(id -u)" -ne 0 ]; then
  echo "Quillon needs these packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  for a in "${foreign[@]}"; do echo "  dpkg --add-architecture $a" >&2; done
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
for a in "${foreign[@]}"; do dpkg --add-architecture "$a"; done
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
register_qemu_arm
