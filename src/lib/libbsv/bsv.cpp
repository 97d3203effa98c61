// bsv record types, field tables, registry, log hook and UDP packets.
#include "libbsv/bsv.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_crc.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/tframe/app/pal_app.h"
#include "libpal/utils/pal_utils.h"

// Describes binary records by text type strings, and turns log lines into such records for a UDP
// sender, a pcap hook and ring-buffer subscribers. A type string is parsed into a field table,
// through which the getters and the subscribers' filters read a record by index or name.
// bsv_log_hook drives the delivery: it returns early when nobody listens, builds one record, wraps
// it in a packet for UDP, and hands the bare record to the other two. Shared state sits in a
// single registry with one mutex for subscribers and one for the carriers and the key, while
// atomics allow the early checks without locking.
#define LOG_TAG "bsv"

namespace {

// Fixed fields must stand before the strings, because a string adds nothing to the running offset.
// Here sec is at 0, usec at 8, pid at 12, tid at 16, level at 20, and the strings begin at 21.
// bsv_log_record writes these offsets by hand, so a change here must be made there too.
constexpr const char* kTypeLog =
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
constexpr const char* kTypeKlog =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str";
// This describes a packet from byte 8 on: sid at 0 here is byte 8 in bsv_udp_packet, and type_id
// at 32 is byte 40 there.
constexpr const char* kTypeNet =
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str";

constexpr int32_t kSlots = 8;

// One subscription. It owns its table, which bsv_reg_exit frees; ring and filter are borrowed and
// must stay valid while the subscription is in a slot.
struct bsv_sub {
    rbuf* ring;
    bsv_value* table;
    qexpr_filter* filter;
    uint32_t state;
};

struct bsv_reg {
    const char* name;
    uint32_t id;
    uint32_t max_size;
    int32_t slot_count;
    int32_t sub_count;
    bsv_sub* slots[kSlots];
};

// Where both mutexes are needed, lock is taken before hook_lock, as in bsv_reg_exit; the opposite
// order elsewhere could deadlock.
struct registry {
    std::mutex lock;        // subscribers and registration
    std::mutex hook_lock;   // the carriers: held while one is called or changed
    std::atomic<bool> log_registered{false};
    bsv_reg log{};
    bsv_udp_sender_fn udp = nullptr;
    void* udp_user = nullptr;
    bsv_pcap_hook_fn pcap = nullptr;
    void* pcap_user = nullptr;
    // Nonzero makes bsv_udp_packet encrypt with RC4, which then requires has_key.
    std::atomic<int32_t> udps{0};
    // Whether a carrier exists, read without the locks: a line that no carrier wants makes no
    // record.
    std::atomic<bool> has_udp{false};
    std::atomic<bool> has_pcap{false};
    // Copy of log.sub_count that the hook can read without taking lock.
    std::atomic<int32_t> subs{0};
    std::atomic<int32_t> has_key{0};
    uint8_t key[BSV_UDP_KEY_SIZE] = {};
};

registry& reg()
{
    static registry* r = new registry;  // never destroyed: threads may log at exit
    return *r;
}

// The hook does not feed itself: lines logged while it runs on this thread make no record.
thread_local bool t_in_hook = false;

bool parse_type(const char* t, uint32_t* type, uint32_t* size)
{
    struct row {
        const char* name;
        uint32_t type;
        uint32_t size;
    };
    static constexpr row kRows[] = {
        {"u8", VALUE_TYPE_U8, 1},
        {"u16", VALUE_TYPE_U16, 2},
        {"u32", VALUE_TYPE_U32, 4},
        {"u64", VALUE_TYPE_U64, 8},
        {"str", VALUE_TYPE_STRING, UINT32_MAX},
    };
    for (const row& r : kRows)
        if (strcmp(r.name, t) == 0) {
            *type = r.type;
            *size = r.size;
            return true;
        }
    return false;
}

// Offset of string field idx inside rec, or -1 when it is not wholly inside.
int64_t string_offset(const bsv_value* t, const uint8_t* rec, uint64_t len, int32_t idx)
{
    // Equal indexes mean that the table has no string field.
    if (t->str_idx >= t->count_idx)
        return -1;
    uint64_t off = static_cast<uint64_t>(t->val[t->str_idx].offset);
    // Strings have no stored offsets after the first, so each earlier one is skipped by its NUL.
    // With strings starting at 21 and holding "net", "main", "a.c", the second is at 25 and the
    // third at 30.
    for (int32_t i = t->str_idx; i < idx; ++i) {
        if (off >= len)
            return -1;
        const void* nul = memchr(rec + off, 0, len - off);
        if (nul == nullptr)
            return -1;
        off = static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - rec) + 1;
    }
    // The wanted string must end inside the record too, so that callers can use the result as a C
    // string.
    if (off >= len || memchr(rec + off, 0, len - off) == nullptr)
        return -1;
    return static_cast<int64_t>(off);
}

uint64_t fixed_get(const bsv_value* t, const uint8_t* rec, uint64_t len, int32_t idx)
{
    const bsv_field& f = t->val[idx];
    // A field outside the record reads as 0, which looks the same as a stored 0; bsv_value_lookup
    // makes this check itself to tell the two apart.
    if (f.offset < 0 || static_cast<uint64_t>(f.offset) + f.size > len)
        return 0;
    const int s = static_cast<int>(t->swap);
    switch (f.size) {
    case 1:
        return rec[f.offset];
    case 2:
        return mem_get_u16(s, rec, static_cast<uint64_t>(f.offset));
    case 4:
        return mem_get_u32(s, rec, static_cast<uint64_t>(f.offset));
    default:
        return mem_get_u64(s, rec, static_cast<uint64_t>(f.offset));
    }
}

// Appends text and its NUL within cap; false when it had to be cut (it still ends with NUL).
bool put_str(uint8_t* out, int32_t* pos, int32_t cap, const char* text)
{
    const size_t n = strlen(text);
    const int32_t room = cap - *pos;
    if (room <= 0)
        return false;
    if (n + 1 <= static_cast<size_t>(room)) {
        memcpy(out + *pos, text, n + 1);
        *pos += static_cast<int32_t>(n + 1);
        return true;
    }
    // With cap 10 and pos 7, "abcd" has room for 3 bytes: "ab" is copied, the NUL goes to index 9
    // and pos becomes 10. A further call then finds no room and writes nothing.
    memcpy(out + *pos, text, static_cast<size_t>(room - 1));
    out[cap - 1] = '\0';
    *pos = cap;
    return false;
}

// This program's id, kept in the application record when none was set there (once: lines of
// several threads may ask at once).
uint16_t app_id()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (g_app.app_id == 0)
            g_app.app_id = BSV_APP_ID;
    });
    return g_app.app_id;
}

}  // namespace

// Returns the number of fields, or -1 on a bad string. It is run twice: with a null table to
// count, then with a table of that size to fill. The second run needs str_idx preset to count_idx,
// which stands for "no string seen yet". An empty string gives 0.
int32_t value_get_info(bsv_value* table, const char* type_str)
{
    if (type_str == nullptr)
        return -1;
    int32_t count = 0;
    int32_t fixed_off = 0;
    const char* p = type_str;
    while (*p != '\0') {
        const char* end = strchr(p, ',');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        char tok[256];
        if (n >= sizeof(tok)) {
            log_err("buf=[%.*s] info=[%s] error\n", static_cast<int>(n > 64 ? 64 : n), p, type_str);
            return -1;
        }
        memcpy(tok, p, n);
        tok[n] = '\0';
        // The last dash separates name and type, so a name may itself contain dashes.
        char* dash = strrchr(tok, '-');
        if (dash == nullptr) {
            log_err("buf=[%s] info=[%s] error\n", tok, type_str);
            return -1;
        }
        *dash = '\0';
        uint32_t type = 0;
        uint32_t size = 0;
        if (!parse_type(dash + 1, &type, &size)) {
            log_err("type=[%s] error\n", dash + 1);
            return -1;
        }
        // A string field's name part lists several string fields.
        char* name = tok;
        for (;;) {
            // "tag|file-str" gives two string fields from one token; for number types a bar stays
            // part of the name.
            char* bar = type == VALUE_TYPE_STRING ? strchr(name, '|') : nullptr;
            if (bar != nullptr)
                *bar = '\0';
            if (table != nullptr && count < table->count_idx) {
                bsv_field& f = table->val[count];
                str_safecopy_trunc(f.name, sizeof(f.name), name);
                f.type = type;
                f.size = size;
                if (type == VALUE_TYPE_STRING) {
                    // The first string has a known offset, right after the fixed fields. Later
                    // ones get -1 because their place depends on the record's content;
                    // string_offset finds them.
                    f.offset = table->str_idx == table->count_idx ? fixed_off : -1;
                    if (table->str_idx == table->count_idx)
                        table->str_idx = count;
                } else {
                    f.offset = fixed_off;
                }
            }
            if (type != VALUE_TYPE_STRING)
                fixed_off += static_cast<int32_t>(size);
            ++count;
            if (bar == nullptr)
                break;
            name = bar + 1;
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return count;
}

bsv_value* bsv_value_init(const char* type_str, uint32_t swap)
{
    log_verb("==>\n");
    const int32_t count = value_get_info(nullptr, type_str);
    if (count <= 0) {
        log_dbg("value_get_info failed\n");
        return nullptr;
    }
    auto* t = static_cast<bsv_value*>(os_malloc0(sizeof(bsv_value)));
    if (t == nullptr)
        return nullptr;
    t->val = static_cast<bsv_field*>(os_malloc0(sizeof(bsv_field) * static_cast<uint64_t>(count)));
    t->type_str = os_strdup(type_str);
    // Both indexes must be set before the second value_get_info call, which uses count_idx as its
    // limit and str_idx as its marker.
    t->count_idx = count;
    t->str_idx = count;
    t->swap = swap;
    if (t->val == nullptr || t->type_str == nullptr || value_get_info(t, type_str) != count) {
        bsv_value_exit(t);
        return nullptr;
    }
    return t;
}

void bsv_value_exit(bsv_value* table)
{
    hard_assert(table != nullptr);
    os_free(table->val);
    os_free(table->type_str);
    os_free(table);
}

bsv_value* bsv_type_open_value(int32_t type)
{
    switch (type) {
    case BSV_TYPE_LOG:
        return bsv_value_init(kTypeLog, 0);
    case BSV_TYPE_LOG_BE:
        return bsv_value_init(kTypeLog, 1);
    case BSV_TYPE_KLOG:
        return bsv_value_init(kTypeKlog, 0);
    case BSV_TYPE_NET:
        return bsv_value_init(kTypeNet, 0);
    case BSV_TYPE_NET_BE:
        return bsv_value_init(kTypeNet, 1);
    default:
        log_err("type=%d error: not found\n", type);
        return nullptr;
    }
}

uint32_t bsv_type_get_os_endian(int32_t type)
{
    switch (type) {
    case BSV_TYPE_LOG:
    case BSV_TYPE_KLOG:
        return 0;
    case BSV_TYPE_LOG_BE:
        return 1;
    default:
        log_err("type=%d error: not found\n", type);
        return 0;
    }
}

// Returns a number, or for a string field the address of its text inside rec, valid as long as rec
// is. 0 stands for a failure as well as for a stored zero.
uint64_t bsv_value_get(bsv_value* table, const void* rec, uint64_t len, int32_t idx)
{
    chk_assert(table != nullptr && idx >= 0 && idx < table->count_idx, 0);
    const auto* r = static_cast<const uint8_t*>(rec);
    if (table->val[idx].type != VALUE_TYPE_STRING)
        return fixed_get(table, r, len, idx);
    const int64_t off = string_offset(table, r, len, idx);
    if (off < 0)
        return 0;
    return reinterpret_cast<uintptr_t>(r + off);
}

uint32_t bsv_value_get_u32(bsv_value* table, const void* rec, uint64_t len, int32_t idx)
{
    chk_assert(table != nullptr && idx >= 0 && idx < table->count_idx, 0);
    chk_assert(table->val[idx].type != VALUE_TYPE_STRING, 0);
    return static_cast<uint32_t>(fixed_get(table, static_cast<const uint8_t*>(rec), len, idx));
}

uint64_t bsv_value_get_u64(bsv_value* table, const void* rec, uint64_t len, int32_t idx)
{
    chk_assert(table != nullptr && idx >= 0 && idx < table->count_idx, 0);
    chk_assert(table->val[idx].type != VALUE_TYPE_STRING, 0);
    return fixed_get(table, static_cast<const uint8_t*>(rec), len, idx);
}

// Finds a field by name for the filters; the first match wins if a name occurs twice. Unlike
// bsv_value_get it reports a field outside the record as -1. A string is handed over as a pointer
// into rec.
int32_t bsv_value_lookup(bsv_value* table, const void* rec, uint64_t len, const char* name, qexpr_value* out)
{
    if (table == nullptr || rec == nullptr || name == nullptr || out == nullptr)
        return -1;
    for (int32_t i = 0; i < table->count_idx; ++i) {
        const bsv_field& f = table->val[i];
        if (strcmp(f.name, name) != 0)
            continue;
        const auto* r = static_cast<const uint8_t*>(rec);
        if (f.type == VALUE_TYPE_STRING) {
            const int64_t off = string_offset(table, r, len, i);
            if (off < 0)
                return -1;
            qexpr_value_set_str(out, reinterpret_cast<const char*>(r + off));
            return 0;
        }
        if (f.offset < 0 || static_cast<uint64_t>(f.offset) + f.size > len)
            return -1;
        qexpr_value_set_int(out, f.type, fixed_get(table, r, len, i));
        return 0;
    }
    return -1;
}

// May be called repeatedly: once registered, later calls leave the slots as they are. After
// bsv_reg_exit it registers anew with empty slots.
int32_t bsv_reg_log()
{
    log_verb("==>\n");
    registry& g = reg();
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.log_registered) {
        g.log = bsv_reg{};
        g.log.name = "log";
        g.log.id = BSV_TYPE_LOG;
        g.log.max_size = BSV_UDP_MAX;
        g.log.slot_count = kSlots;
        g.log_registered = true;
    }
    return 0;
}

uint32_t bsv_reg_log_id()
{
    bsv_reg_log();
    return BSV_TYPE_LOG;
}

// Returns the slot number, 0 to 7, or -1 when ring is null, memory runs out or the slots are full.
// On failure ring and filter remain untouched with the caller. A null filter lets every record
// through.
int32_t bsv_reg_log_subscribe(rbuf* ring, qexpr_filter* filter)
{
    if (ring == nullptr)
        return -1;
    bsv_reg_log();
    auto* s = static_cast<bsv_sub*>(os_malloc0(sizeof(bsv_sub)));
    if (s == nullptr)
        return -1;
    s->ring = ring;
    s->filter = filter;
    s->table = bsv_type_open_value(BSV_TYPE_LOG);
    s->state = 1;
    if (s->table == nullptr) {
        os_free(s);
        return -1;
    }
    registry& g = reg();
    std::lock_guard<std::mutex> lk(g.lock);
    for (int32_t i = 0; i < g.log.slot_count; ++i)
        if (g.log.slots[i] == nullptr) {
            g.log.slots[i] = s;
            ++g.log.sub_count;
            g.subs.store(g.log.sub_count);
            return i;
        }
    bsv_value_exit(s->table);
    os_free(s);
    return -1;
}

// Frees the subscriptions and their tables but neither rings nor filters. Taking lock first means
// that no delivery to a ring is under way while they are freed.
void bsv_reg_exit()
{
    registry& g = reg();
    std::lock_guard<std::mutex> lk(g.lock);
    for (bsv_sub*& s : g.log.slots) {
        if (s == nullptr)
            continue;
        bsv_value_exit(s->table);
        os_free(s);
        s = nullptr;
    }
    g.log = bsv_reg{};
    g.log_registered = false;
    g.subs.store(0);
    // The UDP log key goes with the logger.
    std::lock_guard<std::mutex> hk(g.hook_lock);
    explicit_bzero(g.key, sizeof(g.key));
    g.has_key.store(0);
}

void bsv_set_udp_sender(bsv_udp_sender_fn fn, void* user)
{
    registry& g = reg();
    std::lock_guard<std::mutex> lk(g.hook_lock);
    g.udp = fn;
    g.udp_user = user;
    g.has_udp.store(fn != nullptr);
}

void bsv_set_pcap_hook(bsv_pcap_hook_fn fn, void* user)
{
    registry& g = reg();
    std::lock_guard<std::mutex> lk(g.hook_lock);
    g.pcap = fn;
    g.pcap_user = user;
    g.has_pcap.store(fn != nullptr);
}

// Clears the hook if user is still the registered one, so a late call from an earlier owner does
// not remove its successor. The hook runs under hook_lock, so once this returns it is no longer
// running and user may be released. For that reason it must not be called from inside the hook,
// where it would deadlock.
void bsv_clear_pcap_hook(void* user)
{
    registry& g = reg();
    std::lock_guard<std::mutex> lk(g.hook_lock);
    if (g.pcap_user == user) {
        g.pcap = nullptr;
        g.pcap_user = nullptr;
        g.has_pcap.store(false);
    }
}

void bsv_clear_udp_sender(void* user)
{
    registry& g = reg();
    std::lock_guard<std::mutex> lk(g.hook_lock);
    if (g.udp_user == user) {
        g.udp = nullptr;
        g.udp_user = nullptr;
        g.has_udp.store(false);
    }
}

void bsv_set_udps(int32_t on)
{
    reg().udps.store(on != 0 ? 1 : 0);
}

int32_t bsv_get_udps()
{
    return reg().udps.load();
}

int32_t bsv_set_udps_key(const char* hex)
{
    registry& g = reg();
    std::lock_guard<std::mutex> lk(g.hook_lock);
    // The old key goes first, so a malformed hex string leaves no key at all instead of the
    // previous one. A null hex just removes the key and counts as success.
    explicit_bzero(g.key, sizeof(g.key));
    g.has_key.store(0);
    if (hex == nullptr)
        return 0;
    if (strlen(hex) != 2 * BSV_UDP_KEY_SIZE)
        return -1;
    uint8_t key[BSV_UDP_KEY_SIZE];
    if (str_hex_decode_bin(hex, 0, key, sizeof(key)) != BSV_UDP_KEY_SIZE) {
        explicit_bzero(key, sizeof(key));
        return -1;
    }
    memcpy(g.key, key, sizeof(key));
    explicit_bzero(key, sizeof(key));
    g.has_key.store(1);
    return 0;
}

int32_t bsv_has_udps_key()
{
    return reg().has_key.load();
}

// Fills out, which must hold BSV_LOG_MAX bytes, in the layout of kTypeLog and returns the length
// used. The low 8 bits of level are stored; higher flag bits are lost, so the hook tests them on
// its own argument.
int32_t bsv_log_record(uint8_t* out, int32_t level, const char* tag, const char* file, int32_t line,
                       const char* func, const char* msg)
{
    os_timespec ts{};
    os_get_timespec(&ts);
    mem_set_u64(0, out, 0, static_cast<uint64_t>(ts.sec));
    mem_set_u32(0, out, 8, static_cast<uint32_t>(ts.nsec));
    mem_set_u32(0, out, 12, static_cast<uint32_t>(os_getpid()));
    mem_set_u32(0, out, 16, os_gettid());
    out[20] = static_cast<uint8_t>(level & 0xff);
    char tname[128];
    os_thread_name_get(tname, sizeof(tname));
    char line_text[16];
    snprintf(line_text, sizeof(line_text), "%d", line);
    const char* parts[] = {tag != nullptr ? tag : "", tname, file != nullptr ? file : "", line_text,
                           func != nullptr ? func : "", msg != nullptr ? msg : ""};
    // The strings start where the table expects them, right after the level byte at 20.
    int32_t pos = BSV_LOG_FIXED;
    for (const char* s : parts)
        if (!put_str(out, &pos, BSV_LOG_MAX, s))
            break;
    return pos;
}

// Writes one packet into out, which must hold BSV_UDP_MAX bytes, and returns its length. With
// encryption on but no key it returns 0, so the record is not sent in clear text.
int32_t bsv_udp_packet(uint8_t* out, const uint8_t* rec, int32_t len, uint16_t type_id)
{
    registry& g = reg();
    const bool rc4 = g.udps.load() != 0;
    if (rc4 && g.has_key.load() == 0)
        return 0;
    memcpy(out, "bsv", 3);
    out[3] = static_cast<uint8_t>(BSV_UDP_F_CRC | (rc4 ? BSV_UDP_F_RC4 : 0));
    mem_set_u16(0, out, 6, BSV_TYPE_NET);
    mem_set_u64(0, out, 8, g_app.sid);
    mem_set_u64(0, out, 16, g_app.bid);
    mem_set_u64(0, out, 24, g_app.stime);
    mem_set_u32(0, out, 32, g_app.ver_id);
    mem_set_u16(0, out, 36, app_id());
    out[38] = g_app.os_id;
    out[39] = g_app.arch_id;
    mem_set_u16(0, out, 40, type_id);
    // Host name and record fill the body up to one byte before the CRC; a record cut to fit
    // still ends with NUL.
    const int32_t body_end = BSV_UDP_MAX - 1;
    int32_t pos = BSV_UDP_HEAD;
    char host[sizeof(g_app.hostname)];
    str_safecopy_trunc(host, sizeof(host), g_app.hostname);
    put_str(out, &pos, body_end, host);
    int32_t n = len;
    // If 100 bytes are left for a record of 130, the first 100 are copied and the last of them is
    // then overwritten with NUL.
    if (n > body_end - pos)
        n = body_end - pos;
    if (n > 0) {
        memcpy(out + pos, rec, static_cast<size_t>(n));
        pos += n;
        if (n < len)
            out[pos - 1] = '\0';
    }
    const int32_t total = pos + 1;
    // The length counts the CRC byte and must be stored before the CRC is computed, since that
    // covers byte 3 up to the last body byte.
    mem_set_u16(0, out, 4, static_cast<uint16_t>(total));
    out[pos] = hash_crc8(out + 3, static_cast<uint64_t>(pos - 3), 0);
    if (rc4) {
        std::lock_guard<std::mutex> lk(g.hook_lock);
        pl_rc4_ctx c;
        pl_rc4_init(&c, g.key, sizeof(g.key));
        // Encryption comes last and includes the CRC. It starts at byte 4, leaving the "bsv" mark
        // and the flags readable so that a receiver can tell the packet is encrypted.
        pl_rc4_crypt(&c, out + 4, out + 4, static_cast<size_t>(total - 4));
        explicit_bzero(&c, sizeof(c));
    }
    return total;
}

void bsv_log_hook(int32_t level, const char* tag, const char* file, int32_t line, const char* func,
                  const char* msg)
{
    if (t_in_hook)
        return;
    // This file logs with the tag "bsv", so its own lines, such as those from bsv_reg_log, end
    // here.
    if (tag != nullptr && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0))
        return;
    registry& g = reg();
    // UDP wants lines carrying one of the two level flags; the pcap hook and the subscribers get
    // lines without them too.
    const bool to_udp = g.has_udp.load() && (level & (LOG2_BSV | LOG2_BSV_ONLY)) != 0;
    if (!to_udp && !g.has_pcap.load() && g.subs.load() == 0)
        return;
    // Set before anything below can log or take a lock: a line logged by a carrier on this thread
    // then returns at the top instead of locking a mutex it already holds.
    t_in_hook = true;
    if (!g.log_registered)
        bsv_reg_log();
    uint8_t rec[BSV_LOG_MAX];
    const int32_t len = bsv_log_record(rec, level, tag, file, line, func, msg);
    {
        std::unique_lock<std::mutex> lk(g.hook_lock);
        if (g.udp != nullptr && (level & (LOG2_BSV | LOG2_BSV_ONLY)) != 0) {
            uint8_t pkt[BSV_UDP_MAX];
            bsv_udp_sender_fn fn = g.udp;
            void* user = g.udp_user;
            // bsv_udp_packet takes hook_lock itself when encrypting, and the mutex is not
            // recursive, so it has to be released here.
            lk.unlock();
            const int32_t n = bsv_udp_packet(pkt, rec, len, BSV_TYPE_LOG);
            lk.lock();
            // The sender may have been cleared or replaced while the lock was free; the packet is
            // then dropped instead of calling a stale function with a stale user.
            if (n > 0 && g.udp == fn && g.udp_user == user)
                fn(level, pkt, n, user);
        }
        if (g.pcap != nullptr)
            g.pcap(level, rec, len, g.pcap_user);
    }
    {
        std::lock_guard<std::mutex> lk(g.lock);
        int32_t served = 0;
        // The scan ends once sub_count subscribers have been seen, so empty slots behind the last
        // one are not visited. A subscriber whose filter drops the record still counts.
        for (int32_t i = 0; i < g.log.slot_count && served < g.log.sub_count; ++i) {
            bsv_sub* s = g.log.slots[i];
            if (s == nullptr || s->state != 1)
                continue;
            ++served;
            if (s->filter != nullptr) {
                struct arg_t {
                    bsv_value* t;
                    const uint8_t* r;
                    int32_t n;
                } a{s->table, rec, len};
                auto get = [](const char* name, qexpr_value* out, void* p) -> int32_t {
                    auto* x = static_cast<arg_t*>(p);
                    return bsv_value_lookup(x->t, x->r, static_cast<uint64_t>(x->n), name, out);
                };
                // The filter asks for fields by name through get, which reads them from this
                // record with the subscriber's own table; a result of 1 skips this ring.
                if (qexpr_filter_drop(s->filter, get, &a) == 1)
                    continue;
            }
            rbuf_write(s->ring, rec, static_cast<uint64_t>(len));
        }
    }
    t_in_hook = false;
}
