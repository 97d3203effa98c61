// Encrypted devices: the cipher a device name asks for (query parameters alg and key), and the
// reads and writes through it. Reads are deciphered in place after the driver returns them;
// writes are enciphered into the device's own scratch buffer and written from there, so the
// caller's data is never changed (a pattern writer hands the same buffer over and over).
#define LOG_TAG "block"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "libblock/block.h"
#include "libcrypt/cipher.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t k_scratch_align = 4096;  // direct I/O needs sector-aligned buffers

// A buffer that holds key material: wiped when it goes out of scope, whatever the path.
template <size_t N>
struct wiped_buf {
    alignas(16) char data[N] = {};
    wiped_buf() = default;
    wiped_buf(const wiped_buf&) = delete;
    wiped_buf& operator=(const wiped_buf&) = delete;
    ~wiped_buf() { explicit_bzero(data, sizeof(data)); }
};

// Grows the scratch to len bytes; false with status -8 when there is no memory.
bool bd_crypt_scratch(bd_dev* dev, uint64_t len) {
    if (dev->crypt_buf != nullptr && dev->crypt_buf_len >= len) return true;
    os_free_align(dev->crypt_buf);
    dev->crypt_buf = nullptr;
    dev->crypt_buf_len = 0;
    auto* p = static_cast<uint8_t*>(os_malloc_align(len, k_scratch_align));
    if (p == nullptr) {
        ERRP_SET(&dev->errp, -8, "no memory for the %llu-byte cipher buffer", (unsigned long long)len);
        return false;
    }
    dev->crypt_buf = p;
    dev->crypt_buf_len = len;
    return true;
}

// Warnings that are shown once per process, however often a retry reopens the device.
enum : uint32_t { k_warn_no_alg = 1, k_warn_key_len = 2 };
std::atomic<uint32_t> g_warned{0};

// A warning the user must see (their data is read other than they may expect): on standard
// error whatever the console level, once, and in the log.
void bd_crypt_warn(uint32_t kind, const char* line) {
    log_warn("%s", line);
    if ((g_warned.fetch_or(kind) & kind) == 0) os_fprintf_color(stderr, 8, "%s", line);
}

}  // namespace

int32_t bd_crypt_open(bd_dev* dev, const char* name, const char* resolved, errp* e) {
    chk_assert(dev && name && resolved && e, -1);
    // What is written with a key must be readable with exactly that key: an output takes only a
    // whole key of 64 hexadecimal digits and a cipher name. An input keeps the lenient reading
    // (so data written earlier stays readable) and says so.
    const bool writing = (dev->oflag & (BD_O_WRONLY | BD_O_RDWR)) != 0;
    char alg[256];
    url_get_query(resolved, "alg", "", alg, sizeof(alg));
    if (alg[0] == '\0') {
        if (url_has_query(resolved, "alg")) {
            ERRP_SET(e, -2, "Unsupported encryption algorithm: %s", alg);
            return -1;
        }
        if (url_has_query(resolved, "key")) {
            if (writing) {
                ERRP_SET(e, -2, "a key is given without alg: the output would be written unenciphered");
                return -1;
            }
            bd_crypt_warn(k_warn_no_alg, "warn: a key is given without alg: the device is read unenciphered\n");
        }
        return 0;
    }
    if (bd_get_drv_type(name) == static_cast<int32_t>(BD_DRV_KMEM)) {
        ERRP_SET(e, -2, "KMEM_DISK Unsupported encryption");
        return -1;
    }
    // The key: hexadecimal text of at most 64 bytes, decoded into a zero-filled buffer, so a
    // shorter key is padded with zero bytes. Its text never goes into a message or a log line.
    wiped_buf<URL_BUF_SIZE> text;
    wiped_buf<CIPHER_KEY_BUF_SIZE> key;
    url_get_query(resolved, "key", "", text.data, sizeof(text.data));
    const size_t digits = std::strlen(text.data);
    const bool whole = digits == 2 * CIPHER_KEY_SIZE && str_is_chr_class(text.data, STR_CLASS_HEX);
    cipher_bs_ctx* cipher = cipher_bs_open(alg);
    if (cipher == nullptr) {
        ERRP_SET(e, -2, "Unsupported encryption algorithm: %s", alg);
        return -1;
    }
    if (writing && !whole) {
        ERRP_SET(e, -2, "invalid encryption key: an output needs exactly %u hexadecimal digits (%zu given%s)",
                 2 * CIPHER_KEY_SIZE, digits, digits == 2 * CIPHER_KEY_SIZE ? ", not all hexadecimal" : "");
        cipher_bs_close(cipher);
        return -1;
    }
    const int64_t n = text.data[0] != '\0' ? str_hex_decode_bin(text.data, 0, key.data, sizeof(key.data)) : -1;
    if (n <= 0) {
        cipher_bs_close(cipher);
        ERRP_SET(e, -2, "invalid encryption key");
        return -1;
    }
    if (!whole) {
        char line[192];
        str_sprintf_s(line, sizeof(line),
                      "warn: the key has %zu hexadecimal digits, not %u: read as its first %u bytes%s\n", digits,
                      2 * CIPHER_KEY_SIZE, CIPHER_KEY_SIZE,
                      n < static_cast<int64_t>(CIPHER_KEY_SIZE) ? ", padded with zero bytes" : "");
        bd_crypt_warn(k_warn_key_len, line);
    }
    if (cipher_setkey_wipe(cipher, key.data, sizeof(key.data)) != 0) {
        cipher_bs_close(cipher);
        ERRP_SET(e, -2, "invalid encryption key");
        return -1;
    }
    dev->cipher = cipher;
    return 0;
}

void bd_crypt_close(bd_dev* dev) {
    if (dev == nullptr) return;
    cipher_bs_close(dev->cipher);
    dev->cipher = nullptr;
    os_free_align(dev->crypt_buf);
    dev->crypt_buf = nullptr;
    dev->crypt_buf_len = 0;
}

int64_t bd_crypt_pread(bd_dev* dev, int64_t abs, void* buf, uint64_t len) {
    chk_assert(dev && dev->cipher && buf, -1);
    // Checked before the driver moves: a refused request reads nothing.
    if (bd_crypt_check(dev, len, abs) != 0) return -1;
    const int64_t r = dev->drv->bdrv_read(dev, dev->handle, abs, buf, len);
    // Never beyond the caller's buffer, whatever the driver claims (the caller refuses r > len).
    if (r > 0) cipher_bs_decrypt(dev->cipher, abs, buf, std::min(static_cast<uint64_t>(r), len));
    return r;
}

int64_t bd_crypt_pwrite(bd_dev* dev, int64_t abs, const void* buf, uint64_t len) {
    chk_assert(dev && dev->cipher && buf, -1);
    if (bd_crypt_check(dev, len, abs) != 0) return -1;
    if (len == 0) return dev->drv->bdrv_write(dev, dev->handle, abs, buf, 0);
    if (!bd_crypt_scratch(dev, len)) return -1;
    cipher_bs_encrypt2(dev->cipher, abs, buf, dev->crypt_buf, len);
    return dev->drv->bdrv_write(dev, dev->handle, abs, dev->crypt_buf, len);
}
