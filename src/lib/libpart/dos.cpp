// DOS master boot record with its chain of extended boot records, and the GUID partition table
// a protective MBR (type 0xEE) hands the disk to. Little-endian throughout.
#define LOG_TAG "part"

#include <cstring>

#include "libpal/memory/pal_memory.h"
#include "libpal/string/pal_conv.h"
#include "liblog/log2.h"
#include "libpart/part.h"

namespace {

// Lists the partitions of a disk that starts with a master boot record. dos_get_parts checks
// sector 0 and hands over to gpt_get_parts if an entry has type 0xEE; otherwise get_extended_parts
// reads the same record again and follows its chain. dos_get_parts resets the loop guards in the
// context, so a walk has to start there. All three read through one shared sector buffer, so
// values must be taken out of it before the next read.
constexpr uint64_t k_mbr = 512;          // bytes of a boot record that are read
constexpr uint64_t k_mbr_table = 446;    // four 16-byte entries
constexpr uint8_t k_type_gpt = 0xEE;

struct mbr_entry {
    uint8_t boot;
    uint8_t type;
    uint32_t start;
    uint32_t count;
};

// Entry 2 starts at 446 + 32 = 478, with its type at 482, start at 486 and count at 490.
mbr_entry get_entry(const uint8_t* p, int i) {
    const uint64_t e = k_mbr_table + 16 * static_cast<uint64_t>(i);
    return mbr_entry{p[e], p[e + 4], mem_get_u32(0, p, e + 8), mem_get_u32(0, p, e + 12)};
}

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool has_signature(const uint8_t* p) { return p[510] == 0x55 && p[511] == 0xAA; }

constexpr int k_gpt_max_shift = 6;       // header at sector size x 2^j, j = 0..6
constexpr uint64_t k_gpt_header = 92;
constexpr uint64_t k_gpt_entry_used = 128;  // bytes of an entry that are read
constexpr uint64_t k_gpt_name = 56;

}  // namespace

int dos_get_parts(libpart_ctx* ctx) {
    log_dbg("==>\n");
    ctx->last_ebr = ~0ULL;
    ctx->ebr_reads = 0;
    int ret = 0;
    const uint8_t* p = libpart_ctx_read(ctx, 0, k_mbr, &ret);
    if (p == nullptr) {
        // A failed read has already left its text, so only the short one needs a message. Both
        // give -2, which ends the whole partition search.
        if (ret == -1) {
            log_dbg("read_len %d!=%d error\n", 0, static_cast<int>(k_mbr));
            libpart_ctx_refuse(ctx, "short read of the master boot record");
        }
        return -2;
    }
    if (!has_signature(p)) {
        log_dbg("invalid magaic\n");
        return -1;
    }
    mbr_entry e[4];
    for (int i = 0; i < 4; ++i) e[i] = get_entry(p, i);
    // This comes before the boot flag test, so odd flags do not hide a GPT. There is no way back
    // to the MBR entries if the GPT reader fails.
    for (const mbr_entry& x : e)
        if (x.type == k_type_gpt) return gpt_get_parts(ctx);
    bool any_start = false;
    for (const mbr_entry& x : e) {
        // Only 0x00 and 0x80 pass. Other values mean that these bytes are not a partition table,
        // although the signature is there.
        if ((x.boot & ~0x80) != 0) return -1;
        if (x.start != 0) any_start = true;
    }
    if (!any_start) return -1;
    return get_extended_parts(ctx, 0, 0);
}

// Sector is the absolute place of this record, base the start of the outermost extended partition.
// Data entries are listed first, then each link is followed by recursion. A nonzero result from
// below stops the walk at every level.
int get_extended_parts(libpart_ctx* ctx, uint64_t sector, uint64_t base) {
    log_dbg("start=%llu relative=%llu ==>\n", (unsigned long long)sector, (unsigned long long)base);
    // The count covers the whole walk, the MBR included, and so also bounds the recursion depth.
    // Returning 0 keeps the volumes found so far.
    if (ctx->ebr_reads >= LIBPART_MAX_EBR) {
        log_warn("too much nesting exit\n");
        return 0;
    }
    // Any record this walk has read already (not only the last one) ends it: a loop of several
    // records would otherwise repeat its volumes until the cap.
    if (sector == ctx->last_ebr || libpart_ctx_seen(ctx, sector) != 0) {
        log_warn("enter circular read exit\n");
        return 0;
    }
    ctx->last_ebr = sector;
    ctx->ebr_reads++;

    const uint64_t ss = static_cast<uint64_t>(ctx->sector_size);
    uint64_t off = 0;
    int ret = 0;
    const uint8_t* p = nullptr;
    const bool far = __builtin_mul_overflow(sector, ss, &off);
    if (!far) p = libpart_ctx_read(ctx, off, k_mbr, &ret);
    if (p == nullptr) {
        if (ret == -2) return -2;
        log_err("read len %d!=%d error\n", 0, static_cast<int>(k_mbr));
        // The subtraction cannot wrap, because libpart_read refuses devices smaller than one
        // sector, which is at least 512 bytes.
        if (far || off > static_cast<uint64_t>(ctx->dev->size) - k_mbr)
            libpart_ctx_refuse(ctx, "extended boot record at sector %llu lies past the end of the device",
                               (unsigned long long)sector);
        else
            libpart_ctx_refuse(ctx, "short read of the extended boot record at sector %llu",
                               (unsigned long long)sector);
        return -2;
    }
    // No message is set here, so libpart_read still accepts the volumes listed before this record.
    if (!has_signature(p)) {
        log_dbg("sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)sector, ctx->sector_size,
                (long long)ctx->dev->size);
        return -1;
    }
    // Copy the entries: the recursion below reuses the sector buffer.
    mbr_entry e[4];
    for (int i = 0; i < 4; ++i) e[i] = get_entry(p, i);

    for (const mbr_entry& x : e) {
        log_verb("sys_ind=%02x\n", x.type);
        if (x.type == 0x00 || is_extended(x.type)) continue;
        ctx->kind = LIBPART_KIND_MBR;
        const uint64_t start = sector + x.start;
        log_verb("find vol_start=%llu\n", (unsigned long long)start);
        const int r = libpart_ctx_add(ctx, start, x.count, dos_part_type_name(x.type));
        if (r != 0) return r;
    }
    for (const mbr_entry& x : e) {
        if (!is_extended(x.type)) continue;
        log_verb("extended sys_ind=%02x call\n", x.type);
        // Links count from base, data entries from their own record. An MBR link to 1000 makes
        // base 1000; a link of 5000 in that record leads to 6000, where a data entry with start 63
        // gives 6063.
        const uint64_t next = base + x.start;
        const int r = get_extended_parts(ctx, next, sector == 0 ? next : base);
        if (r != 0) return r;
    }
    log_dbg("<==\n");
    return 0;
}

int gpt_get_parts(libpart_ctx* ctx) {
    const uint64_t ss = static_cast<uint64_t>(ctx->sector_size);
    const uint64_t dev_size = static_cast<uint64_t>(ctx->dev->size);
    int ret = 0;
    int shift = -1;
    const uint8_t* h = nullptr;
    // The header lies in sector 1 of the table's own sector size, so its place reveals that size.
    // Found at byte 4096 on a device with 512-byte sectors, it gives shift 3.
    for (int j = 0; j <= k_gpt_max_shift; ++j) {
        h = libpart_ctx_read(ctx, ss << j, k_gpt_header, &ret);
        if (h == nullptr) {
            if (ret == -2) return -2;
            break;  // the device ends before the search does
        }
        if (memcmp(h, "EFI PART", 8) == 0) {
            shift = j;
            break;
        }
    }
    if (shift < 0) {
        log_dbg("no GPT header found\n");
        return -1;
    }
    const uint64_t array_lba = mem_get_u64(0, h, 72);
    int32_t n_entries = static_cast<int32_t>(mem_get_u32(0, h, 80));
    const int32_t entry_size = static_cast<int32_t>(mem_get_u32(0, h, 84));
    if (n_entries < 0) n_entries = 0;
    log_dbg("gpt header at %llu: entries=%d entry_size=%d array_lba=%llu\n",
            (unsigned long long)(ss << shift), n_entries, entry_size, (unsigned long long)array_lba);
    if (entry_size < static_cast<int32_t>(k_gpt_entry_used) || entry_size % 8 != 0)
        return libpart_ctx_refuse(ctx, "GPT entry size %d is invalid (at least 128 and a multiple of 8)",
                                  entry_size);
    uint64_t count = static_cast<uint64_t>(n_entries);
    if (count > LIBPART_GPT_MAX_ENTRIES) {
        log_warn("GPT of %llu entries: only %u are read\n", (unsigned long long)count, LIBPART_GPT_MAX_ENTRIES);
        count = LIBPART_GPT_MAX_ENTRIES;
    }
    const uint64_t esize = static_cast<uint64_t>(entry_size);
    uint64_t array_off = 0;
    uint64_t array_len = count * esize;  // at most 4096 x 2^31
    uint64_t array_end = 0;
    // The array start counts in the table's sectors: 2 with shift 3 and 512-byte sectors is byte
    // 8192. Checking the whole span here keeps the offsets in the loop from wrapping.
    if (__builtin_mul_overflow(array_lba, ss << shift, &array_off) ||
        __builtin_add_overflow(array_off, array_len, &array_end) || array_end > dev_size)
        return libpart_ctx_refuse(ctx,
                                  "GPT partition entry array (sector %llu, %llu entries of %d bytes) "
                                  "lies outside the device of %llu bytes",
                                  (unsigned long long)array_lba, (unsigned long long)count, entry_size,
                                  (unsigned long long)dev_size);

    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = libpart_ctx_read(ctx, array_off + i * esize, k_gpt_entry_used, &ret);
        if (p == nullptr) {
            if (ret == -2) return -2;
            return libpart_ctx_refuse(ctx, "short read of GPT entry %llu", (unsigned long long)i);
        }
        static const uint8_t zero_guid[16] = {};
        // An all-zero type GUID marks an unused entry; used ones may follow, so the loop goes on.
        if (memcmp(p, zero_guid, 16) == 0) continue;
        const uint64_t first = mem_get_u64(0, p, 32);
        const uint64_t last = mem_get_u64(0, p, 40);
        uint64_t start = 0;
        uint64_t sectors = 0;
        if (last < first)
            return libpart_ctx_refuse(ctx, "GPT entry %llu: last sector %llu before first sector %llu",
                                      (unsigned long long)i, (unsigned long long)last,
                                      (unsigned long long)first);
        // The last sector is inclusive, and results are in device sectors: 6 to 10 with shift 3
        // gives start 48 and count 40. The middle test catches the one span whose + 1 would wrap
        // to 0.
        if (__builtin_mul_overflow(first, 1ULL << shift, &start) || last - first == ~0ULL ||
            __builtin_mul_overflow(last - first + 1, 1ULL << shift, &sectors))
            return libpart_ctx_refuse(ctx, "GPT entry %llu: sector numbers overflow", (unsigned long long)i);
        char name[256];
        str_utf16_2_utf8_n(p + k_gpt_name, LIBPART_GPT_NAME_UNITS, name, sizeof(name));
        ctx->kind = LIBPART_KIND_GPT;
        const int r = libpart_ctx_add(ctx, start, sectors, name);
        if (r != 0) return r;
    }
    return 0;
}
