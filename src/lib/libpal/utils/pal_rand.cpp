// Pseudo-random numbers and random text.
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/utils/pal_utils.h"

// Three separate sources feed the functions here: a xorshift64 state kept per thread, the C
// library's rand(), and the kernel through getrandom. pl_rand_seed sets the calling thread's state
// and publishes the seed, from which another thread derives its own state at its first draw; a
// thread that already has one keeps it. Seeding does not reach rand(), so pl_rand32 and pl_rand64
// do not depend on it. pl_rand_str maps bytes from pl_random_bytes to letters and digits.
#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

constexpr uint64_t k_golden = 0x9E3779B97F4A7C15ull;

// Seed of the last pl_rand_seed; threads that draw without a state of their own start from it.
std::atomic<uint64_t> g_seed{0};
std::atomic<uint64_t> g_thread_seq{0};
thread_local uint64_t t_xorshift_state = 0;  // 0: not yet set in this thread

// Every step can be inverted (xor-shifts and odd multipliers), so distinct inputs give distinct
// results.
uint64_t splitmix64(uint64_t x)
{
    uint64_t z = x + k_golden;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t& xorshift_state()
{
    if (t_xorshift_state == 0) {
        // The number taken here differs per thread, so threads sharing a seed start from different
        // states. Relaxed order is enough because only its uniqueness matters.
        const uint64_t seq = g_thread_seq.fetch_add(1, std::memory_order_relaxed) + 1;
        t_xorshift_state = splitmix64(g_seed.load(std::memory_order_relaxed) + seq * k_golden);
        if (t_xorshift_state == 0) {
            t_xorshift_state = k_golden;
        }
    }
    return t_xorshift_state;
}

constexpr char k_alnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(sizeof(k_alnum) - 1 == 62);

}  // namespace

void pl_rand_seed(uint64_t now)
{
    g_seed.store(now, std::memory_order_relaxed);
    // now = 1 would give the zero state replaced below; now = 0 wraps to all ones, which is
    // usable.
    t_xorshift_state = now - 1;
    if (t_xorshift_state == 0) {
        // xorshift stays at zero for ever once there.
        t_xorshift_state = k_golden;
    }
}

uint64_t pl_xorshift64()
{
    uint64_t& x = xorshift_state();
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

uint32_t pl_rand32()
{
    // Separate statements fix which draw becomes the high half; inside one expression the order of
    // the calls would be unspecified.
    const uint32_t r1 = static_cast<uint32_t>(rand());
    const uint32_t r2 = static_cast<uint32_t>(rand());
    return (r1 << 16) | (r2 & 0xFFFFu);
}

uint64_t pl_rand64()
{
    const uint32_t r1 = static_cast<uint32_t>(rand());
    const uint32_t r2 = static_cast<uint32_t>(rand());
    const uint32_t r3 = static_cast<uint32_t>(rand());
    const uint32_t r4 = static_cast<uint32_t>(rand());
    const uint32_t hi = (r1 << 16) | (r2 & 0xFFFFu);
    const uint32_t lo = (r3 << 16) | (r4 & 0xFFFFu);
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

int32_t pl_random_bytes(void* buf, size_t len)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            // A signal that interrupted the call moved nothing, so p and len are still right for
            // the retry.
            if (errno == EINTR) {
                continue;
            }
            log_err("getrandom len=%zu failed errno=%d\n", len, errno);
            return -1;
        }
        // getrandom may deliver fewer bytes than asked; the loop then requests the rest.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int32_t pl_rand_str(char* buf, size_t len)
{
    if (buf == nullptr || len < 2) {
        return 0;
    }
    uint8_t pool[256];
    size_t used = sizeof(pool);
    size_t pos = 0;
    int32_t ret = 0;
    while (pos < len - 1) {
        if (used == sizeof(pool)) {
            if (pl_random_bytes(pool, sizeof(pool)) != 0) {
                ret = -1;
                // A failed refill drops the characters made so far by putting the terminator at
                // buf[0].
                pos = 0;
                break;
            }
            used = 0;
        }
        const uint8_t b = pool[used++];
        // 248 = 4 * 62: larger bytes are dropped so every character is equally likely.
        if (b < 248) {
            buf[pos++] = k_alnum[b % 62];
        }
    }
    buf[pos] = '\0';
    // Unlike a plain memset of a dying buffer, this wipe is not optimised away.
    explicit_bzero(pool, sizeof(pool));
    return ret;
}
