// An AES-256-XTS oracle built on Python's cryptography AES-ECB, independent of the code under
// test. Include it as "support/xts_oracle.h"; write k_xts_oracle to a file and run
//   python3 FILE KEYHEX OFFSET IN OUT
// to encipher IN (whose first byte stands at device offset OFFSET) into OUT.
#pragma once

namespace zqtest {

// AES-256-XTS as the device format has it: the key's first 32 bytes (zero-padded) are both the
// data key and the tweak key, unit n = offset / 512, tweak = AES(n as 64-bit LE || 8 zeros),
// alpha multiplication per block, a tail shorter than 16 bytes unchanged.
inline constexpr const char* k_xts_oracle = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = (bytes.fromhex(sys.argv[1]) + bytes(32))[:32]
unit0 = int(sys.argv[2]) // 512
data = open(sys.argv[3], 'rb').read()
aes = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
def mul(t):
    x = int.from_bytes(t, 'little') << 1
    if x >> 128:
        x = (x & ((1 << 128) - 1)) ^ 0x87
    return x.to_bytes(16, 'little')
out = bytearray()
for u in range(0, len(data), 512):
    t = aes.update((unit0 + u // 512).to_bytes(8, 'little') + bytes(8))
    unit = data[u:u + 512]
    whole = len(unit) - len(unit) % 16
    for b in range(0, whole, 16):
        x = aes.update(bytes(p ^ q for p, q in zip(unit[b:b + 16], t)))
        out += bytes(p ^ q for p, q in zip(x, t))
        t = mul(t)
    out += unit[whole:]
open(sys.argv[4], 'wb').write(out)
)PY";

}  // namespace zqtest
