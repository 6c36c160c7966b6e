#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/): small inputs
in each target's input layout that reach the main paths (a board's partition
string, environment blocks and configuration areas as the boards hold them,
control calls of every code). Run from anywhere; the files are committed."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def half(n):
    return struct.pack("<H", n)


def word(n):
    return struct.pack("<I", n & 0xFFFFFFFF)


def utf16_units(text):
    # FuzzInput texts: an odd byte then a unit (Half), per unit.
    out = b""
    for ch in text:
        out += b"\x01" + half(ord(ch))
    return out


# ---- partitions: the kernel's partition string as the boards give it --------------
for i, s in enumerate([
        b"mtdparts=gpmi-nand:1m(boot)ro,512k(env),4m(kernel),8m(rootfs)",
        b"mtdparts=gpmi-nand:1m(boot)ro,512k@0x100000(env),4m(kernel),-(rootfs)",
        b"mtdparts=nand:0x100000(boot)ro,0x80000@0x7FE0000(env),64k(odd)\x00(tail)",
        b"m:" + b",".join(b"128k(p%d)" % k for k in range(18)),
        b"mtdparts=gpmi-nand:1m(" + b"n" * 70 + b"),512k(env)",
]):
    put("partitions", "seed%d" % i, s)


# ---- env: filler, block length, block bytes, then steps -----------------------------
def env_block(entries, tail=b"\x00"):
    data = b"".join(b"%s=%s\x00" % kv for kv in entries) + tail
    padded = data + b"\xff" * (0x1FFFC - len(data))
    return word(zlib.crc32(padded)) + data


default_env = [(b"bootdelay", b"3"), (b"baudrate", b"115200"),
               (b"bootcmd", b"nand read 0x80000000 0x180000 0x400000")]
block = env_block(default_env)


def env_set(index, value):
    # pick (counted name), name index, value length and units
    return b"\x01" + bytes([index]) + half(len(value)) + utf16_units(value)


def env_get(index, units):
    return b"\xc1" + bytes([index]) + half(units)


def env_create(name, value):
    # a text name (pick 0x40: no counted name), then the value
    return b"\x40" + bytes([len(name)]) + utf16_units(name) + half(len(value)) + utf16_units(value)


def env_delete(index):
    return b"\x81" + bytes([index])


put("env", "set-each", b"\x00" + half(len(block)) + block +
    env_set(0, "10") + env_set(1, "9600") + env_set(2, "x" * 200) + env_get(2, 300))
put("env", "shrink-grow", b"\x00" + half(len(block)) + block + env_set(2, "") + env_set(2, "boot it all"))
put("env", "no-end", b"\x00" + half(40) + word(0) + b"a=1\x00b=" + b"2" * 31 + env_set(1, "3"))
put("env", "long-value", b"\x00" + half(600) + word(0) + b"bootargs=" + b"v" * 300 + b"\x00x=1\x00\x00" +
    env_set(0, "short"))
put("env", "zeroed", b"\x01" + half(0))
put("env", "create-delete", b"\x00" + half(len(block)) + block + env_create("ethaddr", "00:01:02:03:04:05") +
    env_delete(0) + env_create("bootdelay", "1") + env_delete(2) + env_set(0, "57600"))
redundant = word(zlib.crc32(b"\x01" + block[4:] + b"\xff" * (0x1FFFB - len(block[4:])))) + b"\x01" + block[4:]
put("env", "redundant-copy", b"\x02" + half(len(redundant)) + redundant + env_set(0, "5") + env_delete(1))


# ---- redboot: filler, area length, area bytes, then steps -------------------------
def item(type_, key, value, enable=b""):
    k = key + b"\x00"
    e = enable + b"\x00" if enable else b""
    return bytes([type_, len(k), 1 if enable else 0, len(e)]) + k + e + value


items = (item(1, b"boot_script", word(1)) +
         item(3, b"boot_script_data", b"fis load kernel\x00".ljust(128, b"\x00"), b"boot_script") +
         item(2, b"boot_script_timeout", word(10)) +
         item(5, b"bootp_my_ip", bytes([192, 168, 0, 2])) +
         item(6, b"enet_esa", bytes([0, 1, 2, 3, 4, 5, 0, 0])) +
         item(4, b"boot_script_long", b"go\x00".ljust(2048, b"\x00")))
area = word(0x1000) + word(0x0BADFACE) + items
area = area.ljust(0xFF8, b"\x00") + word(0x0BADFACE)
crc = ~zlib.crc32(area, 0xFFFFFFFF) & 0xFFFFFFFF
area += word(crc)


def rb_step(pick, index, text=None, raw=None):
    # a text item takes its text without a choice byte
    out = bytes([pick]) + bytes([index]) if pick & 3 else bytes([pick])
    if pick & 0x80:
        return out + half(64)
    if text is not None:
        return out + half(len(text)) + utf16_units(text)
    return out + b"\x00" + bytes([len(raw)]) + raw


put("redboot", "area", b"\x01" + half(len(area)) + area +
    rb_step(1, 0, raw=word(0)) + rb_step(1, 1, text="fis load rootfs") + rb_step(1, 3, raw=bytes([10, 0, 0, 1])) +
    rb_step(0x81, 4) + rb_step(1, 5, text="boot"))
put("redboot", "short-area", b"\x00" + half(64) + area[:64] + rb_step(1, 0, raw=word(5)))

# ---- control: board, arena, then steps --------------------------------------------
CODES = {"get_descriptor": 0, "set_descriptor": 1, "select": 2, "get_selected": 3, "erase": 4,
         "get_variable": 5, "set_variable": 6, "flush": 7, "boot_loader": 8}


def call(code, in_kind, in_bytes=b"", out=None, request=None):
    s = bytes([0]) + bytes([CODES[code]]) + bytes([in_kind])
    if in_kind in (1, 2):
        s += (bytes([len(in_bytes)]) if in_kind == 1 else half(len(in_bytes))) + in_bytes
    if in_kind == 3:
        s += request
    s += (b"\x01" + half(out)) if out is not None else b"\x00"
    return s


def request(name_how, name_off, value_how, value_off, size):
    # then the size and the two bytes that may shorten the declared input size
    return (bytes([name_how]) + half(name_off) + bytes([value_how]) + half(value_off) + b"\x00" + bytes([size]) +
            b"\x00\x00")


name = "bootdelay\x00".encode("utf-16-le")
value = "7\x00".encode("utf-16-le")
arena = name + value
for board in ("uboot", "redboot"):
    s = half(len(arena)) + arena
    s += call("get_descriptor", 1, word(0), out=256) + call("select", 1, word(1))
    s += call("get_selected", 0, out=4) + call("get_variable", 2, name, out=64)
    s += call("set_variable", 3, request=request(6, 0, 6, len(name), len(value)))
    s += call("set_variable", 3, request=request(5, 0, 3, 0, 4))
    s += call("boot_loader", 0, out=128) + call("flush", 0)
    s += bytes([14]) + half(3000) + b"\x5a" + bytes([0xA5]) + call("erase", 0)  # a write, a close and reopen
    s += call("set_descriptor", 2, bytes(256))
    put("control_" + board, "calls", s)

# ---- registry and board.toml: the files a board is made with --------------------
put("registry", "platform.reg", b"""REGEDIT4

[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Quillon]\r
"Prefix"="QLN"\r
"Dll"="quillon.dll"\r
"FISDirectory"=dword:07F80000\r
"RedBootConfig"=hex:00,F0,F9,07\r
"Order"=dword:5\r
"Names"=multi_sz:"a","b"\r
"Blob"=hex(3):01,02,\\
  03,04\r
@="default"\r
; a comment
""")
put("registry", "broken", b"[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:zz\n")
put("board_toml", "uboot", b"""[boot]
loader = "u-boot"
loader_name = "U-Boot 2023.01"
partitions = "mtdparts=gpmi-nand:1m(boot)ro,512k(env),4m(kernel),8m(rootfs)"
fis_directory = 0x07F80000
redboot_config = 0x07F9F000

[screen]
width = 800
height = 480

[clock]
virtual = true
start = "2026-12-31T23:59:45"

[power]
off_after = 3
wake = "250"

[faults]
ecc = [{ page = 64, sector = 1, value = 15 }]
program_fail_blocks = [9]
erase_fail_blocks = [10]
never_done = false
unmappable = [0x70001000]
fail_alloc = 2
power_cut_after = 5
""")
put("board_toml", "redboot", b"""[boot]
loader = "redboot"
loader_name = "RedBoot(tm) 2.04"
fis_directory = 0x07F80000
redboot_config = 0x07F9F000
""")
