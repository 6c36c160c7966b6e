#!/usr/bin/env bash
# `make demo`: a real update of two simulated boards with qlnctl, the way a board
# engineer does it. A U-Boot board and a RedBoot board are made under build/demo
# (once; later runs reuse them), then on each: the partitions, the boot loader's
# name, a variable read, a kernel image written into the kernel partition, a
# variable changed; then the flash is inspected with simboard (environment / FIS
# directory, the partition dumped and compared with the image) and the board
# model's counters are shown. Every write is read back and compared by qlnctl
# itself; on U-Boot a variable is created and the kernel read back through the
# driver; printenv lists the variables on both.
#
# Every command is printed before it runs, as it can be typed in build/demo: the
# values the script works out (a file's size, the next value of a variable) are
# printed in the command as plain words.
set -euo pipefail

bin=${1:-build/release/bin}
bin=$(cd "$bin" && pwd)
for tool in qlnctl simboard; do
  if [ ! -x "$bin/$tool" ]; then
    echo "demo: $bin/$tool is missing; build first (make tools)" >&2
    exit 1
  fi
done
# QUILLON_DEMO_DIR puts the boards elsewhere (the demo's test uses a temporary one).
boards=${QUILLON_DEMO_DIR:-$(cd "$bin/../.." && pwd)/demo}
mkdir -p "$boards"
cd "$boards"
export PATH="$bin:$PATH"
unset SIMBOARD

# Headings in bold only on a terminal; a log or a pipe gets plain text.
if [ -t 1 ]; then
  bold=$'\033[1m' plain=$'\033[0m'
else
  bold='' plain=''
fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
# A word as it is typed: plain, or in single quotes when it holds anything else.
quote() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=,+@%-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}
# Prints the command, then runs it.
show() {
  printf '$'
  for word in "$@"; do printf ' %s' "$(quote "$word")"; done
  printf '\n'
  "$@"
}
# The same for a command whose output goes to a file: `$ CMD > FILE`.
show_into() {
  local file=$1
  shift
  printf '$'
  for word in "$@"; do printf ' %s' "$(quote "$word")"; done
  printf ' > %s\n' "$(quote "$file")"
  "$@" >"$file"
}
size() { stat -c %s "$1"; }
# The other of two values, so that a change shows on every run.
other() { if [ "$1" = "$2" ]; then echo "$3"; else echo "$2"; fi; }

echo "Quillon demo: tools in $bin, boards in $boards"

# ---- U-Boot --------------------------------------------------------------------------
step "U-Boot board"
if [ ! -f uboot/board.toml ]; then
  show simboard create uboot
fi
show simboard --board uboot --quiet stats --reset
show qlnctl --board uboot list
show qlnctl --board uboot bootloader
show qlnctl --board uboot getvar bootdelay

step "A kernel image for U-Boot: a uImage made with U-Boot's mkimage"
show_into kernel.bin head -c 1500000 /dev/urandom
show mkimage -A arm -O linux -T kernel -C none -a 0x70800000 -e 0x70800000 -n "Quillon demo" -d kernel.bin uImage

step "Update: write the kernel (read back and compared as it is written), change a variable"
show qlnctl --board uboot info kernel
show qlnctl --board uboot write kernel uImage
show qlnctl --board uboot setvar bootdelay "$(other "$(qlnctl --board uboot getvar bootdelay)" 1 2)"
show qlnctl --board uboot --json getvar bootdelay

step "Variables: create one, see them all as fw_printenv would"
# Deleted first (setvar NAME alone), so that every run creates it afresh.
show qlnctl --board uboot setvar demo_note
show qlnctl --board uboot setvar demo_note "updated by the Quillon demo on $(date -u +%Y-%m-%d)"
show qlnctl --board uboot printenv

step "Read the kernel back through the driver"
show qlnctl --board uboot read kernel kernel-read.bin --length "$(size uImage)"
show cmp uImage kernel-read.bin && echo "  read back through the driver: the image, byte for byte"

step "What the flash holds now"
show simboard --board uboot env
show simboard --board uboot dump kernel kernel-dump.bin
show cmp --bytes="$(size uImage)" uImage kernel-dump.bin
echo "  the kernel partition holds the image, byte for byte"
show mkimage -l uImage
show simboard --board uboot stats

# ---- RedBoot -------------------------------------------------------------------------
step "RedBoot board"
if [ ! -f redboot/board.toml ]; then
  show simboard create redboot --boot-loader redboot
fi
show simboard --board redboot --quiet stats --reset
show qlnctl --board redboot list
show qlnctl --board redboot bootloader
show qlnctl --board redboot getvar console_baud_rate
show qlnctl --board redboot getvar bootp_my_ip

step "Update: write the kernel, record its length, change variables"
show_into zImage head -c 2097152 /dev/urandom
show qlnctl --board redboot write kernel zImage
show qlnctl --board redboot setdesc kernel "data-length=$(size zImage)"
show qlnctl --board redboot setvar boot_script_timeout \
  "$(other "$(qlnctl --board redboot getvar boot_script_timeout)" 3 5)"
show qlnctl --board redboot setvar bootp_my_ip \
  "$(other "$(qlnctl --board redboot getvar bootp_my_ip)" 10.0.0.42 10.0.0.43)"
# RedBoot's items have fixed places and their types from the driver; none is created.
show qlnctl --board redboot printenv

step "What the flash holds now"
show simboard --board redboot fis
show simboard --board redboot config
show simboard --board redboot dump kernel zImage-dump.bin
show cmp --bytes="$(size zImage)" zImage zImage-dump.bin
echo "  the kernel partition holds the image, byte for byte"
show simboard --board redboot stats

step "Done"
echo "The boards stay in $boards: try '$bin/qlnctl --board $boards/uboot list' (qlnctl and simboard are in $bin)."
