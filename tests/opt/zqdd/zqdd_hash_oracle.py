#!/usr/bin/env python3
"""Independent reference for the end-to-end hash tests.

usage: zqdd_hash_oracle.py FILE BLOCK_SIZE     -> one line per mode: "<LABEL>: <hex>"
       zqdd_hash_oracle.py --bcount FILE       -> 256 lines: "<hex value> <count>"

Whole-stream modes use hashlib (and `xxhsum -H2` for XXH3-128). A block-parallel ("p") mode
digests each block of BLOCK_SIZE bytes alone (the last one may be short), adds the digests byte
position by byte position into 32-bit sums, and gives per position the CRC-8 (polynomial 0x07,
initial value 0, no reflection) of the sum's four little-endian bytes.
"""
import collections
import hashlib
import subprocess
import sys


def xxh3_128(data):
    out = subprocess.run(["xxhsum", "-H2", "-"], input=data, capture_output=True, check=True).stdout
    return bytes.fromhex(out.split()[0].decode())


DIGESTS = {
    "MD5": lambda d: hashlib.md5(d).digest(),
    "SHA1": lambda d: hashlib.sha1(d).digest(),
    "SHA256": lambda d: hashlib.sha256(d).digest(),
    "SHA512": lambda d: hashlib.sha512(d).digest(),
    "SM3": lambda d: hashlib.new("sm3", d).digest(),
    "XXH3": xxh3_128,
}
LENGTHS = {"MD5": 16, "SHA1": 20, "SHA256": 32, "SHA512": 64, "SM3": 32, "XXH3": 16}


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def block_parallel(name, data, bs):
    sums = [0] * LENGTHS[name]
    for off in range(0, len(data), bs):
        d = DIGESTS[name](data[off:off + bs])
        for i, b in enumerate(d):
            sums[i] = (sums[i] + b) & 0xFFFFFFFF
    return bytes(crc8(s.to_bytes(4, "little")) for s in sums)


def main():
    if sys.argv[1] == "--bcount":
        data = open(sys.argv[2], "rb").read()
        c = collections.Counter(data)
        for v in range(256):
            print("%02X %d" % (v, c.get(v, 0)))
        return
    data = open(sys.argv[1], "rb").read()
    bs = int(sys.argv[2])
    for name in DIGESTS:
        print("%s: %s" % (name, DIGESTS[name](data).hex()))
        print("P%s: %s" % (name, block_parallel(name, data, bs).hex()))


if __name__ == "__main__":
    main()
