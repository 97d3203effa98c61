#!/usr/bin/env python3
"""Independent reader of a zqi cache file.

usage: zqi_oracle.py CACHE SOURCE OUT

Reads the header and block table with the standard library only, checks what the format
promises (magic and byte order, version 1.0, sizes, the table right after the header, every
block copy a whole block after the table, inside the file, no two alike, the file ending with
the last copy), and writes to OUT what a zqi device over SOURCE with this cache reads: the
source with every cached block laid over it. One JSON line on stdout; exit 1 with the reason
on stderr when a rule is broken.
"""
import json
import sys


def fail(msg):
    sys.stderr.write("zqi_oracle: " + msg + "\n")
    sys.exit(1)


cache = open(sys.argv[1], "rb").read()
source = open(sys.argv[2], "rb").read()
if len(cache) == 0:
    open(sys.argv[3], "wb").write(source)
    print(json.dumps({"blocks": 0, "empty": True}))
    sys.exit(0)
if len(cache) < 24:
    fail("short header")
magic = cache[:4]
if magic == b"ZQI0":
    order = "little"
elif magic == b"ZQI1":
    order = "big"
else:
    fail("magic %r" % magic)


def num(off, n):
    return int.from_bytes(cache[off:off + n], order)


major, minor, sector, block, size = num(4, 2), num(6, 2), num(8, 4), num(12, 4), num(16, 8)
if (major, minor) != (1, 0) or sector not in (512, 1024, 2048, 4096) or block % sector or block < 4096:
    fail("header fields %d.%d sector=%d block=%d" % (major, minor, sector, block))
if size != len(source):
    fail("file_size %d, source holds %d" % (size, len(source)))
count = (size + block - 1) // block
end = 24 + 8 * count
if len(cache) < end:
    fail("table cut short")
entries = [num(24 + 8 * i, 8) for i in range(count)]
used = sorted(e for e in entries if e)
if len(set(used)) != len(used):
    fail("two entries name one copy")
if used and used[0] != end:
    fail("first copy at %d, not right after the table (%d)" % (used[0], end))
for k, e in enumerate(used):
    if e != end + k * block:
        fail("copies are not packed one block after another")
if len(cache) != end + len(used) * block:
    fail("file length %d, %d copies" % (len(cache), len(used)))
out = bytearray(source)
for i, e in enumerate(entries):
    if e:
        n = min(block, size - i * block)
        out[i * block:i * block + n] = cache[e:e + n]
open(sys.argv[3], "wb").write(out)
print(json.dumps({"blocks": len(used), "block_size": block, "sector_size": sector, "count": count}))
