#!/usr/bin/env bash
# `make demo`: a real update of two simulated boards with qlnctl, the way a board
# engineer does it. A U-Boot board and a RedBoot board are made under build/demo
# (once; later runs reuse them), then on each: the partitions, the boot loader's
# name, a variable read, a generated kernel image written into the kernel
# partition, a variable changed; then the flash is inspected with simboard
# (environment / FIS directory, the partition dumped and compared with the image)
# and the board model's counters are shown. Every write is read back and
# compared by qlnctl itself; on U-Boot a variable is created and the kernel read
# back through the driver; printenv lists the variables on both.
set -euo pipefail

bin=${1:-build/debug/bin}
bin=$(cd "$bin" && pwd)
for tool in qlnctl simboard; do
  if [ ! -x "$bin/$tool" ]; then
    echo "demo: $bin/$tool is missing; build first (make build)" >&2
    exit 1
  fi
done
boards=$(cd "$bin/../.." && pwd)/demo
mkdir -p "$boards"
cd "$boards"
export PATH="$bin:$PATH"
unset SIMBOARD

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() {
  printf '$'
  printf ' %q' "$@"
  printf '\n'
  "$@"
}
# A shell line (a pipe, a redirection, a variable set from a command): printed as
# it is, then run, so that the whole transcript can be replayed by hand.
run() {
  printf '$ %s\n' "$1"
  eval "$1"
}

echo "Quillon demo: tools in $bin, boards in $boards"

# ---- U-Boot --------------------------------------------------------------------------
step "U-Boot board"
if [ ! -f uboot/board.toml ]; then
  show simboard create uboot
fi
run 'simboard --board uboot stats --reset >/dev/null'
show qlnctl --board uboot list
show qlnctl --board uboot bootloader
show qlnctl --board uboot getvar bootdelay

step "A kernel image for U-Boot: a uImage made with U-Boot's mkimage"
run "head -c 1500000 /dev/zero | tr '\\0' 'Q' >kernel.bin"
run "printf 'Quillon demo kernel, %s\\n' \"\$(date -u +%Y-%m-%dT%H:%M:%SZ)\" >>kernel.bin"
show mkimage -A arm -O linux -T kernel -C none -a 0x70800000 -e 0x70800000 -n "Quillon demo" -d kernel.bin uImage

step "Update: write the kernel (read back and compared as it is written), change a variable"
show qlnctl --board uboot info kernel
show qlnctl --board uboot write kernel uImage
# A new value on every run, so that the change shows even on a board updated before.
run 'delay=$(qlnctl --board uboot getvar bootdelay)'
run 'qlnctl --board uboot setvar bootdelay "$([ "$delay" = 1 ] && echo 2 || echo 1)"'
show qlnctl --board uboot --json getvar bootdelay

step "Variables: create one, see them all as fw_printenv would"
# Deleted first (setvar NAME alone), so that every run creates it afresh.
show qlnctl --board uboot setvar demo_note
run 'qlnctl --board uboot setvar demo_note "updated by the Quillon demo on $(date -u +%Y-%m-%d)"'
show qlnctl --board uboot printenv

step "Read the kernel back through the driver"
run 'qlnctl --board uboot read kernel kernel-read.bin --length "$(stat -c %s uImage)"'
show cmp uImage kernel-read.bin && echo "  read back through the driver: the image, byte for byte"

step "What the flash holds now"
show simboard --board uboot env
show simboard dump uboot kernel kernel-dump.bin
run 'head -c "$(stat -c %s uImage)" kernel-dump.bin >kernel-dump.img'
show cmp uImage kernel-dump.img && echo "  the kernel partition holds the image, byte for byte"
show mkimage -l kernel-dump.img
show simboard --board uboot stats

# ---- RedBoot -------------------------------------------------------------------------
step "RedBoot board"
if [ ! -f redboot/board.toml ]; then
  show simboard create redboot --boot-loader redboot
fi
run 'simboard --board redboot stats --reset >/dev/null'
show qlnctl --board redboot list
show qlnctl --board redboot bootloader
show qlnctl --board redboot getvar console_baud_rate
show qlnctl --board redboot getvar bootp_my_ip

step "Update: write the kernel, record its length, change variables"
run "head -c 2097152 /dev/zero | tr '\\0' 'R' >zImage"
show qlnctl --board redboot write kernel zImage
run 'qlnctl --board redboot setdesc kernel data-length="$(stat -c %s zImage)"'
run 'timeout=$(qlnctl --board redboot getvar boot_script_timeout)'
run 'qlnctl --board redboot setvar boot_script_timeout "$([ "$timeout" = 3 ] && echo 5 || echo 3)"'
run 'ip=$(qlnctl --board redboot getvar bootp_my_ip)'
run 'qlnctl --board redboot setvar bootp_my_ip "$([ "$ip" = 10.0.0.42 ] && echo 10.0.0.43 || echo 10.0.0.42)"'
# RedBoot's items have fixed places and their types from the driver; none is created.
show qlnctl --board redboot printenv

step "What the flash holds now"
show simboard --board redboot fis
show simboard --board redboot config
show simboard dump redboot kernel zImage-dump.bin
run 'head -c "$(stat -c %s zImage)" zImage-dump.bin >zImage-dump.img'
show cmp zImage zImage-dump.img && echo "  the kernel partition holds the image, byte for byte"
show simboard --board redboot stats

step "Done"
echo "The boards stay in $boards: try 'qlnctl --board $boards/uboot --help'."
