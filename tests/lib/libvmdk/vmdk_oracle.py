#!/usr/bin/env python3
"""Independent reader of a streamOptimized VMDK as this program writes it.

usage: vmdk_oracle.py IMAGE RAW_OUT

Walks the file with the standard library only (struct, zlib): header, descriptor, grain
directory and tables, then every grain marker from the overhead on, and writes the virtual
disk (capacity x 512 bytes) to RAW_OUT. Every rule the layout promises is checked; a broken
one ends with exit status 1 and the reason on stderr. On success one JSON line describes the
image on stdout.
"""
import json
import os
import re
import struct
import sys
import zlib

SECTOR = 512


def fail(msg):
    sys.stderr.write("vmdk_oracle: " + msg + "\n")
    sys.exit(1)


def main():
    path, raw_out = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    if len(data) < SECTOR or len(data) % SECTOR:
        fail("file size %d is not a whole number of sectors" % len(data))
    hd = data[:SECTOR]
    magic = hd[0:4]
    if magic not in (b"KDMV", b"kdmv"):
        fail("magic %r" % magic)
    (version, flags, capacity, grain, desc_off, desc_size, gtes, rgd, gd, overhead) = struct.unpack_from(
        "<IIQQQQIQQQ", hd, 4)
    unclean = hd[72]
    nl = hd[73:77]
    (compress,) = struct.unpack_from("<H", hd, 77)
    (resume,) = struct.unpack_from("<Q", hd, 79)
    (next_sector,) = struct.unpack_from("<I", hd, 87)
    level = hd[91]
    if version != 3 or flags != 0x30001 or compress != 1 or nl != b"\n \r\n" or unclean != 0:
        fail("header fields version=%d flags=%#x compress=%d nl=%r" % (version, flags, compress, nl))
    if grain != 128 or desc_off != 1 or desc_size != 20 or gtes != 512 or rgd != 0 or gd != 21:
        fail("layout fields grain=%d desc=%d+%d gtes=%d rgd=%d gd=%d" % (grain, desc_off, desc_size, gtes, rgd, gd))
    if any(hd[92:]):
        fail("header bytes after 92 are not zero")
    complete = magic == b"KDMV"
    if complete and (resume or next_sector or level):
        fail("complete image with resume fields")

    # Descriptor.
    desc = data[desc_off * SECTOR:(desc_off + desc_size) * SECTOR].rstrip(b"\0").decode("ascii")
    if not desc.startswith("# Disk DescriptorFile\n"):
        fail("descriptor missing")
    m = re.search(r'^RW (\d+) SPARSE "([^"]*)"$', desc, re.M)
    if not m or int(m.group(1)) != capacity or m.group(2) != os.path.basename(path):
        fail("extent line of the descriptor")
    if 'createType="streamOptimized"' not in desc:
        fail("create type")
    cyl = int(re.search(r'ddb.geometry.cylinders = "(\d+)"', desc).group(1))
    want_cyl = 65535 if capacity > 1052819775 else (capacity + 16064) // 16065
    if cyl != want_cyl:
        fail("cylinders %d, want %d" % (cyl, want_cyl))
    cid = re.search(r"^CID=([0-9a-f]{8})$", desc, re.M).group(1)
    if "ddb.longContentID = \"" not in desc or not re.search(r'longContentID = "[0-9a-f]{24}%s"' % cid, desc):
        fail("long content id does not end with the CID")

    # Directory and tables.
    grains = (capacity + grain - 1) // grain
    tables = (grains + gtes - 1) // gtes
    gd_sectors = max(1, (tables * 4 + SECTOR - 1) // SECTOR)
    gt_sectors = (gtes * 4 + SECTOR - 1) // SECTOR
    if overhead != gd + gd_sectors + tables * gt_sectors:
        fail("overhead %d" % overhead)
    entries = {}
    for t in range(tables):
        (gt,) = struct.unpack_from("<I", data, gd * SECTOR + 4 * t)
        if gt != gd + gd_sectors + t * gt_sectors:
            fail("directory entry %d = %d" % (t, gt))
        for i in range(gtes):
            g = t * gtes + i
            (s,) = struct.unpack_from("<I", data, gt * SECTOR + 4 * i)
            if g >= grains:
                if s:
                    fail("entry past the last grain")
                continue
            if s:
                entries[g] = s

    # Grains, in file order from the overhead on.
    raw = bytearray(capacity * SECTOR)
    pos = overhead
    seen = {}
    end = len(data) // SECTOR
    limit = next_sector if not complete else end
    while pos < limit:
        lba, size = struct.unpack_from("<QI", data, pos * SECTOR)
        if size == 0:
            if lba != 0 or any(data[pos * SECTOR:(pos + 1) * SECTOR]):
                fail("marker of type other than end of stream at sector %d" % pos)
            if not complete:
                fail("end-of-stream marker in an unfinished image")
            if pos + 1 != end:
                fail("data after the end-of-stream marker")
            pos += 1
            break
        if lba % grain:
            fail("grain lba %d not grain-aligned" % lba)
        g = lba // grain
        if g in seen or g >= grains:
            fail("grain %d stored twice or out of range" % g)
        body = data[pos * SECTOR + 12:pos * SECTOR + 12 + size]
        d = zlib.decompressobj()
        out = d.decompress(body) + d.flush()
        if not d.eof or d.unused_data:
            fail("grain %d is not one whole zlib stream" % g)
        want = min(grain, capacity - lba) * SECTOR
        if len(out) != want:
            fail("grain %d holds %d bytes, want %d" % (g, len(out), want))
        if not any(out):
            fail("all-zero grain %d stored" % g)
        nsec = (12 + size + SECTOR - 1) // SECTOR
        if any(data[pos * SECTOR + 12 + size:(pos + nsec) * SECTOR]):
            fail("padding of grain %d is not zero" % g)
        seen[g] = pos
        raw[lba * SECTOR:lba * SECTOR + want] = out
        pos += nsec
    if complete and pos != end:
        fail("no end-of-stream marker at the end")
    if not complete and pos != next_sector:
        fail("grains end at sector %d, next sector says %d" % (pos, next_sector))
    if complete:
        if seen != entries:
            fail("grain tables do not match the grains in the file")
    else:
        first = resume // (grain * SECTOR)
        if resume % (grain * SECTOR):
            fail("resume offset %d not grain-aligned" % resume)
        kept = {g: s for g, s in entries.items()}
        if any(g >= first for g in kept) or any(seen.get(g) != s for g, s in kept.items()):
            fail("tables of an unfinished image do not match its grains")
        if any(g not in kept for g in seen):
            fail("grain in the file without a table entry")
    open(raw_out, "wb").write(raw)
    print(json.dumps({"magic": magic.decode(), "capacity": capacity, "grains": len(seen), "resume": resume,
                      "next_sector": next_sector, "level": level, "cylinders": cyl, "overhead": overhead}))


main()
