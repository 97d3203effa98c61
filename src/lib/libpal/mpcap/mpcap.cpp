// pcap writer: header, packets, append checks and trimming with bounded copies.
#include "libpal/mpcap/mpcap.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/pal_str.h"

// Writes packets to a pcap capture file through positioned writes. pcap_dump_open creates the file
// or checks an existing one, and from then on the dumper's end offset decides where the next
// record goes. pcap_dump_write moves that offset only after a complete write, and
// pcap_dump_set_fsize resets it after moving the kept records down behind the header. Header and
// record fields go through the swap flag, so the head given at open fixes the byte order for
// reading and writing alike. Nothing here locks, so calls on one dumper must not overlap.
#define LOG_TAG "bsv"

namespace {

constexpr int64_t kCopyChunk = 65536;

// A short write counts as failure, because the result must equal len exactly.
bool write_at(os_file* f, const void* data, int64_t len, int64_t offset)
{
    return len == 0 || os_file_pwrit(f, data, static_cast<uint64_t>(len), offset) == len;
}

bool read_at(os_file* f, void* data, int64_t len, int64_t offset)
{
    return os_file_pread(f, data, static_cast<uint64_t>(len), offset) == len;
}

// Length of the whole record at off, or -1 when it is torn (header or data past size).
int64_t record_len(os_file* f, const pcap_head* head, int64_t off, int64_t size)
{
    if (size - off < PCAP_REC_HEAD_SIZE)
        return -1;
    uint8_t rh[PCAP_REC_HEAD_SIZE];
    if (!read_at(f, rh, sizeof(rh), off))
        return -1;
    const int64_t caplen = mem_get_u32(static_cast<int>(head->swap), rh, 8);
    if (caplen > size - off - PCAP_REC_HEAD_SIZE)
        return -1;
    return PCAP_REC_HEAD_SIZE + caplen;
}

// End of the last whole record from offset 24.
int64_t whole_end(os_file* f, const pcap_head* head, int64_t size)
{
    int64_t off = PCAP_HEAD_SIZE;
    // Each step is at least 16 bytes, even for an empty packet, so the walk ends; record_len keeps
    // it from passing size.
    while (off < size) {
        const int64_t n = record_len(f, head, off, size);
        if (n < 0)
            break;
        off += n;
    }
    return off;
}

// 1 when the stored header fits head, 0 when it is another kind of capture.
bool head_matches(const pcap_head* head, const uint8_t* stored)
{
    // Encoding head first puts the byte order into the comparison: the magic is stored as D4 C3 B2
    // A1 with swap 0 and as A1 B2 C3 D4 with swap 1. Version and snaplen are not compared.
    uint8_t want[PCAP_HEAD_SIZE];
    pcap_head_encode(head, want);
    // Magic (byte order and precision) and link type must agree.
    return memcmp(want, stored, 4) == 0 && memcmp(want + 20, stored + 20, 4) == 0;
}

// Also releases a half-built dumper from a failed open, and one whose file was already closed and
// set to null by a failed trim.
void dumper_free(pcap_dumper* d)
{
    if (d == nullptr)
        return;
    if (d->file != nullptr)
        os_file_close(d->file);
    os_free(d->path);
    os_free(d);
}

}  // namespace

pcap_head* pcap_open_dead(int32_t linktype, int32_t snaplen, int32_t swap)
{
    auto* h = static_cast<pcap_head*>(os_malloc0(sizeof(pcap_head)));
    if (h == nullptr)
        return nullptr;
    h->magic = PCAP_MAGIC;
    h->version_major = 2;
    h->version_minor = 4;
    h->snaplen = static_cast<uint32_t>(snaplen);
    h->linktype = static_cast<uint32_t>(linktype);
    h->swap = swap != 0 ? 1 : 0;
    return h;
}

void pcap_head_free(pcap_head* head)
{
    os_free(head);
}

void pcap_head_encode(const pcap_head* head, uint8_t* out)
{
    const int s = static_cast<int>(head->swap);
    mem_set_u32(s, out, 0, head->magic);
    mem_set_u16(s, out, 4, head->version_major);
    mem_set_u16(s, out, 6, head->version_minor);
    mem_set_u32(s, out, 8, static_cast<uint32_t>(head->thiszone));
    mem_set_u32(s, out, 12, head->sigfigs);
    mem_set_u32(s, out, 16, head->snaplen);
    mem_set_u32(s, out, 20, head->linktype);
}

pcap_dumper* pcap_dump_open(const pcap_head* head, const char* path, int32_t append)
{
    if (head == nullptr || path == nullptr)
        return nullptr;
    auto* d = static_cast<pcap_dumper*>(os_malloc0(sizeof(pcap_dumper)));
    if (d == nullptr)
        return nullptr;
    // The header is copied, so the caller may free its own head once the dumper is open.
    d->head = *head;
    d->path = os_strdup(path);
    if (d->path == nullptr) {
        dumper_free(d);
        return nullptr;
    }
    uint32_t flags = OS_FILE_RDWR | OS_FILE_CREATE;
    if (append == 0)
        flags |= OS_FILE_TRUNC;
    d->file = os_file_open(path, flags);
    if (d->file == nullptr) {
        log_err("pcap open [%s] failed: %s\n", path, strerror(errno));
        dumper_free(d);
        return nullptr;
    }
    // A created file was just truncated, so its size is taken as 0 and the code below goes
    // straight to writing a header.
    const int64_t size = append != 0 ? os_file_size(d->file) : 0;
    if (size < 0) {
        dumper_free(d);
        return nullptr;
    }
    if (size >= PCAP_HEAD_SIZE) {
        uint8_t stored[PCAP_HEAD_SIZE];
        if (!read_at(d->file, stored, sizeof(stored), 0) || !head_matches(head, stored)) {
            log_err("pcap [%s]: not a capture of this kind, left untouched\n", path);
            dumper_free(d);
            return nullptr;
        }
        // Appending must start on a record boundary, since a reader finds each record only through
        // the length of the one before. A 30-byte file has 6 stray bytes after its header and is
        // cut back to 24.
        d->end = whole_end(d->file, head, size);
        if (d->end < size && !os_file_ftruncate(d->file, d->end)) {
            dumper_free(d);
            return nullptr;
        }
        return d;
    }
    // New, empty or shorter than a header: start the file afresh.
    uint8_t hb[PCAP_HEAD_SIZE];
    pcap_head_encode(head, hb);
    // A leftover of 1 to 23 bytes is removed before the full header is written at offset 0.
    if ((size > 0 && !os_file_ftruncate(d->file, 0)) || !write_at(d->file, hb, sizeof(hb), 0)) {
        dumper_free(d);
        return nullptr;
    }
    d->end = PCAP_HEAD_SIZE;
    return d;
}

int32_t pcap_dump_write(pcap_dumper* dumper, const pcap_rec_head* rec, const void* data)
{
    if (dumper == nullptr || dumper->file == nullptr || rec == nullptr)
        return -1;
    uint8_t buf[PCAP_REC_HEAD_SIZE + 2048];
    std::vector<uint8_t> big;
    uint8_t* out = buf;
    // The sum is made in 64 bits, so a caplen near 2^32 cannot wrap to a small total. Packets of
    // up to 2048 bytes use the stack buffer, larger ones the vector.
    const uint64_t total = PCAP_REC_HEAD_SIZE + static_cast<uint64_t>(rec->caplen);
    if (total > sizeof(buf)) {
        big.resize(total);
        out = big.data();
    }
    const int s = static_cast<int>(dumper->head.swap);
    mem_set_u32(s, out, 0, rec->ts_sec);
    mem_set_u32(s, out, 4, rec->ts_usec);
    mem_set_u32(s, out, 8, rec->caplen);
    mem_set_u32(s, out, 12, rec->len);
    if (rec->caplen > 0)
        memcpy(out + PCAP_REC_HEAD_SIZE, data, rec->caplen);
    // One write per packet: a reader never sees a record header without its data.
    if (!write_at(dumper->file, out, static_cast<int64_t>(total), dumper->end))
        return -1;
    dumper->end += static_cast<int64_t>(total);
    return 0;
}

int32_t pcap_dump_flush(pcap_dumper* dumper)
{
    return 0;
}

// Drops the oldest records by copying the rest down in place. With limit 1000 and nine records of
// 116 bytes the file holds 1068 bytes; the walk goes 24, 140, 256, 372, 488 and stops at 604, the
// first boundary not below 500. The 464 bytes from there move to offset 24, and end becomes 488.
int32_t pcap_dump_set_fsize(pcap_dumper* dumper, int64_t limit)
{
    if (dumper == nullptr || dumper->file == nullptr)
        return -1;
    // Only this dumper writes the file: its end is known without asking the system.
    if (dumper->end < limit)
        return 0;
    const int64_t size = os_file_size(dumper->file);
    if (size < 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "ftell error: ");
        return -1;
    }
    if (size < limit || size <= PCAP_HEAD_SIZE)
        return 0;
    // Walk to the first record boundary at or past half the limit; the newest record stays.
    const int64_t half = limit / 2;
    int64_t off = PCAP_HEAD_SIZE;
    int64_t end = size;
    while (off < half) {
        const int64_t n = record_len(dumper->file, &dumper->head, off, size);
        if (n < 0) {
            end = off;  // a torn tail is not kept
            break;
        }
        // This record reaches the end of the file, so it is the newest one and the walk must not
        // step over it.
        if (off + n >= size)
            break;
        off += n;
    }
    if (off >= end)
        off = end;
    // No record lies before the chosen boundary, as with a single packet larger than the limit, so
    // a rewrite would change nothing.
    if (off == PCAP_HEAD_SIZE && end == size)
        return 0;
    std::vector<uint8_t> chunk(static_cast<size_t>(kCopyChunk));
    int64_t dst = PCAP_HEAD_SIZE;
    // Copying forward in place works because dst stays below src: each chunk is in memory before
    // it is written, and the write covers only bytes that have already been read.
    for (int64_t src = off; src < end;) {
        const int64_t n = end - src < kCopyChunk ? end - src : kCopyChunk;
        if (!read_at(dumper->file, chunk.data(), n, src) || !write_at(dumper->file, chunk.data(), n, dst)) {
            LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "fopen error: ");
            // The records may be half moved by now, so the file is closed and the null pointer
            // makes later writes and trims return -1. The dumper itself still has to go through
            // pcap_dump_close.
            os_file_close(dumper->file);
            dumper->file = nullptr;
            return -1;
        }
        src += n;
        dst += n;
    }
    // Without this cut the old tail would remain behind the moved records.
    if (!os_file_ftruncate(dumper->file, dst)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "fopen error: ");
        os_file_close(dumper->file);
        dumper->file = nullptr;
        return -1;
    }
    dumper->end = dst;
    return 0;
}

void pcap_dump_close(pcap_dumper* dumper)
{
    dumper_free(dumper);
}
