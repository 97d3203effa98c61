// Options of the program: the option record and its defaults, the keyword table, the comma word
// lists, the usage text, the hidden command line and the application's signal callback.
#define LOG_TAG "dd_a"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/pal_proc.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

// Static storage starts the record zeroed, which is not yet the default state: dd_opt_init must
// run on it before arguments are applied, since block sizes, retry settings and the two file flags
// have defaults other than zero.
dd_opt g_dd_opt;
// The job that dd_signal_callback acts on, null while there is none. It is cleared through
// dd_job_clear, which also waits for callbacks that already hold the pointer.
std::atomic<dd_ctx*> dd_job{nullptr};

namespace {

// Lists of names separated by NUL bytes and ended by an empty name; the index is the meaning.
constexpr char k_keywords[] =
    "bs\0mbs\0count\0seek\0skip\0offset\0if\0of\0status\0proxy\0proxy_url\0ibs\0obs\0conv\0"
    "iflag\0oflag\0level\0retry_open\0bad_fill_str\0bad_skip_sectors\0bad_retry_count\0"
    "retry_timeout_minutes\0retry_delay_seconds\0disable_os_hibernate\0"
    "disable_pack_transport\0cool_down\0bs_count\0clear_mode\0hash_mode\0bcount_mode\0"
    "diff_mode\0diff_max_count\0sync_mode\0";
// The index of a word becomes a bit that dd_opt_apply shifts by DD_CONV_SHIFT, so this order has
// to match the order of the DD_F_ flags from that shift on: notrunc is bit 0, noerror bit 2, swab
// bit 4. A word inserted in the middle would move the meaning of those after it.
constexpr char k_conv_words[] =
    "notrunc\0sync\0noerror\0fsync\0swab\0resume\0bad_read\0off_blocks\0cal_one_task\0"
    "cal_force_local\0";
// Same rule with DD_IFLAG_SHIFT: the third word, file, must land on DD_F_IFILE, which the iflag
// case singles out. The explicit NUL after the last word plus the one ending the literal form the
// empty name that closes the list.
constexpr char k_iflag_words[] = "skip_bytes\0direct\0file\0vss\0";
constexpr char k_oflag_words[] = "seek_bytes\0direct\0file\0";
constexpr char k_status_words[] = "none\0noxfer\0md5\0sha1\0";

// The values are positions in k_keywords, counted from 0: count is the third name there and
// KW_COUNT is 2. A new keyword goes at the same place in both lists, or dd_opt_apply runs the
// wrong case.
enum kw : int32_t {
    KW_BS, KW_MBS, KW_COUNT, KW_SEEK, KW_SKIP, KW_OFFSET, KW_IF, KW_OF, KW_STATUS, KW_PROXY,
    KW_PROXY_URL, KW_IBS, KW_OBS, KW_CONV, KW_IFLAG, KW_OFLAG, KW_LEVEL, KW_RETRY_OPEN,
    KW_BAD_FILL_STR, KW_BAD_SKIP_SECTORS, KW_BAD_RETRY_COUNT, KW_RETRY_TIMEOUT_MINUTES,
    KW_RETRY_DELAY_SECONDS, KW_DISABLE_OS_HIBERNATE, KW_DISABLE_PACK_TRANSPORT, KW_COOL_DOWN,
    KW_BS_COUNT, KW_CLEAR_MODE, KW_HASH_MODE, KW_BCOUNT_MODE, KW_DIFF_MODE, KW_DIFF_MAX_COUNT,
    KW_SYNC_MODE,
};

// The usage text; the two %d take 4096 and 8192.
constexpr const char* k_usage =
    "zqdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file [staic]\n"
    "\n"
    "usage: zqdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "\t[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "\tiflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "\tstatus=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tmbs=N       Sync Diff N bytes at a time\n"
    "\tcount=N     copy only N input blocksn\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Continue after read errors\n"
    "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
    "\tconv=sync      Pad blocks with zeros\n"
    "\tconv=fsync     Physically write data out before finishing\n"
    "\tconv=swab      Swap every pair of bytes\n"
    "\tconv=resume    Continue writing at the end of the output file\n"
    "\tconv=off_blocks offset=N is in BLOCKS\n"
    "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
    "\tconv=cal_force_local [hash bcount] force local calculation\n"
    "\tiflag=skip_bytes skip=N is in bytes\n"
    "\toflag=seek_bytes seek=N is in bytes\n"
    "\tiflag=direct   use direct I/O for data\n"
    "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
    "\tiflag=vss   use windows shadow copy file\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
    "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
    "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
    "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress rate output\n"
    "\tstatus=none    Suppress all output\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tproxy_name=[name] zq_proxy.ini proxy_name\n"
    "\tproxy_url=[http|sock4|sock5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";

// Replaces an owned text of the record by a copy of value.
void set_text(char** field, const char* value)
{
    // The old text goes first, so a repeated if= or of= keeps just the last value and leaks
    // nothing. For the same reason value must not point into *field.
    os_free(*field);
    *field = os_strdup(value);
}

// A refused value: one line naming the keyword and the value.
int32_t bad_value(const char* keyword, const char* value, const char* why)
{
    // Values come from the command line and can be long, so 64 characters are shown and dots mark
    // the cut. The result -2 tells the caller that the error has been printed, whereas -1 in
    // dd_opt_apply stands for a refusal this file prints nothing about.
    std::fprintf(stderr, "%s=%.64s%s error: %s\n", keyword, value, std::strlen(value) > 64 ? "..." : "", why);
    return -2;
}

// A size: decimal digits with an optional unit suffix of the size table, all of the text,
// within [lo, hi]. 0 with *out set, or -2 (printed).
int32_t parse_size(const char* keyword, const char* value, int64_t lo, int64_t hi, int64_t* out)
{
    // The number is built unsigned with a separate overflow mark, so text that is both malformed
    // and too large is still reported as malformed; the range is judged once, at the end.
    const char* p = value;
    uint64_t v = 0;
    // Requiring a digit first refuses an empty value, a sign and leading blanks in one test.
    if (*p < '0' || *p > '9')
        return bad_value(keyword, value, "not a number (digits with an optional unit suffix)");
    bool wide = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Below this bound v * 10 + 9 still fits in 64 bits, so the step cannot wrap. Once the
        // bound is passed v stays as it is and the loop merely consumes the remaining digits, to
        // reach the suffix.
        if (v > (UINT64_MAX - 9) / 10)
            wide = true;
        else
            v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    // Suffixes chain ("1bk" is 512 * 1024), matched in the table's order, ignoring case.
    while (*p != '\0') {
        // The first row whose name is a prefix of the rest wins, so a longer unit must stand
        // before its own prefix: with k ahead of kB, the text 1kB would be read as k followed by
        // b, 1024 * 512 instead of 1000.
        const str_size_unit* row = str_size_units;
        for (; row->name[0] != '\0'; ++row)
            if (strncasecmp(p, row->name, std::strlen(row->name)) == 0)
                break;
        if (row->name[0] == '\0')
            return bad_value(keyword, value, "unknown unit suffix (b, kB, k, MB, M, GB, G, TB, T, PB, P)");
        // Dividing the limit by the factor detects the overflow before the multiplication; the
        // test for 0 keeps the division defined. For 4k the check passes and v becomes 4 * 1024 =
        // 4096.
        if (row->factor != 0 && v > UINT64_MAX / row->factor)
            wide = true;
        else
            v *= row->factor;
        // A matched name is never empty, because the empty one ends the table, so p moves on in
        // each round and the loop ends.
        p += std::strlen(row->name);
    }
    // The order matters: only after v is known to be at most hi can it be cast to int64_t for the
    // comparison with lo. hi must not be negative, as its cast would turn it into a huge limit.
    if (wide || v > static_cast<uint64_t>(hi) || static_cast<int64_t>(v) < lo) {
        char why[96];
        str_sprintf_s(why, sizeof(why), "out of range [%lld-%lld]", static_cast<long long>(lo),
                      static_cast<long long>(hi));
        return bad_value(keyword, value, why);
    }
    *out = static_cast<int64_t>(v);
    return 0;
}

// With INT32_MAX as the upper limit the narrowing cannot change the value: 2147483647 is accepted,
// 2147483648 is refused. On a refusal *out keeps what it had.
int32_t parse_size32(const char* keyword, const char* value, int32_t lo, int32_t* out)
{
    int64_t v = 0;
    const int32_t r = parse_size(keyword, value, lo, INT32_MAX, &v);
    if (r == 0)
        *out = static_cast<int32_t>(v);
    return r;
}

// A whole number with an optional sign, all of the text, within [lo, hi] (base 10 or 16).
int32_t parse_int(const char* keyword, const char* value, int base, int64_t lo, int64_t hi, int64_t* out)
{
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE from
    // an earlier call would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    // strtoll skips leading white space by itself; it has to be ruled out here for the whole text
    // to count as the number.
    const bool ok_start = value[0] != '\0' && std::isspace(static_cast<unsigned char>(value[0])) == 0;
    const long long v = std::strtoll(value, &end, base);
    // end == value means no digits were found, and a character left at end means trailing text, as
    // in 12x. In base 16 strtoll also takes an optional 0x prefix.
    if (!ok_start || end == value || *end != '\0')
        return bad_value(keyword, value, base == 16 ? "not a hexadecimal number" : "not a whole number");
    if (errno == ERANGE || v < lo || v > hi) {
        char why[96];
        str_sprintf_s(why, sizeof(why), base == 16 ? "out of range [%llx-%llx]" : "out of range [%lld-%lld]",
                      static_cast<long long>(lo), static_cast<long long>(hi));
        return bad_value(keyword, value, why);
    }
    *out = v;
    return 0;
}

// On a refusal *out is left alone, so callers that pass a local set to 0 go on with that 0 while
// ret carries the error.
int32_t parse_i32(const char* keyword, const char* value, int32_t* out)
{
    int64_t v = 0;
    const int32_t r = parse_int(keyword, value, 10, INT32_MIN, INT32_MAX, &v);
    if (r == 0)
        *out = static_cast<int32_t>(v);
    return r;
}

// True when every comma-separated name of a hash_mode value is a known mode (empty pieces, as
// in "md5,", are allowed).
bool all_hash_names_known(const char* value)
{
    // The names are checked one at a time on a private copy. For md5,foo the first round accepts
    // md5 and erases it with its comma, the second finds foo unknown and returns false. Without a
    // further comma, substr up to npos takes the whole rest.
    std::string rest(value);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string name = rest.substr(0, comma);
        if (!name.empty() && file_hash_str2flag(name.c_str()) <= 0)
            return false;
        if (comma == std::string::npos)
            return true;
        rest.erase(0, comma + 1);
    }
}

// "W-C" or "W_C", minutes of work and of rest. Products in 64 bits (no overflow), negative
// values count as 0.
int32_t apply_cool_down(dd_opt* opt, const char* value)
{
    // The underscore is tried only when there is no dash at all. The split is at the first dash,
    // so 30-10 gives 30 and 10, and in 5--3 the rest is -3, which counts as 0.
    const char* sep = std::strchr(value, '-');
    if (sep == nullptr)
        sep = std::strchr(value, '_');
    if (sep == nullptr)
        return -1;
    char work[64];
    const size_t wlen = static_cast<size_t>(sep - value);
    if (wlen >= sizeof(work))
        return -1;
    std::memcpy(work, value, wlen);
    work[wlen] = '\0';
    int64_t w = 0;
    int64_t c = 0;
    // An empty side is allowed and stays 0: -10 means no work time and 10 minutes of rest. Both
    // sides are parsed before the record is touched, so a bad rest value does not leave a new work
    // time behind.
    if (wlen != 0 && parse_int("cool_down", work, 10, INT32_MIN, INT32_MAX, &w) != 0)
        return -2;
    if (sep[1] != '\0' && parse_int("cool_down", sep + 1, 10, INT32_MIN, INT32_MAX, &c) != 0)
        return -2;
    // Minutes become milliseconds: 30-10 stores 1800000 and 600000.
    opt->cool_work_ms = (w > 0 ? w : 0) * 60000;
    opt->cool_rest_ms = (c > 0 ? c : 0) * 60000;
    return 0;
}

}  // namespace

void dd_opt_init(dd_opt* opt)
{
    // The texts the record owns are overwritten, not freed, so a record already in use has to go
    // through dd_opt_free first.
    std::memset(opt, 0, sizeof(*opt));
    opt->mode = DD_MODE_COPY;
    // Both flags start set and the word file in iflag= or oflag= clears them. In the device open
    // the set flag adds BD_O_PROBE.
    opt->flags = DD_F_IFILE | DD_F_OFILE;
    opt->ibs = 2097152;
    opt->obs = 2097152;
    // Kind 1 goes with retry_timeout_minutes and kind 2 with retry_open; each of these keywords
    // sets its own kind, so the later one on the command line decides.
    opt->retry_kind = 1;
    opt->retry_delay_seconds = 5;
    opt->retry_timeout_minutes = 1;
    opt->disable_os_hibernate = 1;
}

void dd_opt_free(dd_opt* opt)
{
    // Each owned text of the record must be listed here. The pointers are reset as well, so a
    // second call does not free the same text again and set_text can fill the record anew.
    char** fields[] = {&opt->if_, &opt->of, &opt->proxy, &opt->proxy_url};
    for (char** f : fields) {
        os_free(*f);
        *f = nullptr;
    }
}

// Each comma is replaced by a NUL while its piece is looked up and then put back, so text must be
// writable but ends up unchanged. Bit n of the result is word n of the list: notrunc,fsync in the
// conv list gives bits 0 and 3, that is 9. Empty pieces are skipped and repeated words change
// nothing.
uint32_t parse_comma_flags(char* text, const char* words, const char* keyword)
{
    uint32_t mask = 0;
    char* piece = text;
    for (;;) {
        char* comma = std::strchr(piece, ',');
        if (comma != nullptr)
            *comma = '\0';
        if (*piece != '\0') {
            const int idx = str_zz_index(words, piece);
            // A list can use at most 32 words, because an index of 32 or more has no bit in the
            // mask and shifting by it would be undefined.
            if (idx < 0 || idx >= 32) {
                // The line names the bad word alone; a crit line ends the process with status 1.
                std::string word(piece);
                if (comma != nullptr)
                    *comma = ',';
                log_crit("error: invalid arg [%s] in [%s]\n", word.c_str(), keyword);
                return mask;
            }
            mask |= 1u << idx;
        }
        if (comma == nullptr)
            break;
        *comma = ',';
        piece = comma + 1;
    }
    return mask;
}

int dd_usage_text(char* buf, uint64_t size)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The arguments follow the order of the placeholders in k_usage, bs_count before
    // diff_max_count. As k_usage is a format, a literal percent sign added to it must be doubled.
    // The result is the full length without the NUL, even when size was too small and the text was
    // cut.
    return std::snprintf(buf, size, k_usage, 4096, 8192);
#pragma GCC diagnostic pop
}

// Does not return: the process ends with status 1. The text goes to stderr, which keeps it out of
// whatever reads stdout.
void dd_usage()
{
    char text[8192];
    dd_usage_text(text, sizeof(text));
    std::fputs(text, stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
}

int32_t dd_keyword_index(const char* keyword)
{
    // The result is used directly as an enum kw value; below 0 means the keyword is unknown. The
    // size bounds the search to the table.
    return str_zz_index(k_keywords, keyword, sizeof(k_keywords));
}

// Applies one keyword=value argument: 0 when accepted, -1 when it has no known form, -2 when the
// value was refused with a message. Later arguments overwrite earlier ones, and the mode keywords
// also reset some sizes, so the order on the command line matters.
int32_t dd_opt_apply(dd_opt* opt, const char* arg)
{
    if (std::strcmp(arg, "--") == 0)
        return 0;
    // The split is at the first equals sign, so a value may hold more of them, as a URL query
    // does.
    const char* eq = std::strchr(arg, '=');
    if (eq == nullptr)
        return -1;
    char key[64];
    const size_t klen = static_cast<size_t>(eq - arg);
    // Keywords in the table are far shorter than 64 characters, so a longer one is unknown anyway,
    // and the check leaves room for the NUL.
    if (klen >= sizeof(key))
        return -1;
    std::memcpy(key, arg, klen);
    key[klen] = '\0';
    const char* value = eq + 1;
    const int32_t idx = dd_keyword_index(key);
    if (idx < 0)
        return -1;

    // Copy of the value the comma lists may cut and mend in place.
    char* list = nullptr;
    if (idx == KW_STATUS || idx == KW_CONV || idx == KW_IFLAG || idx == KW_OFLAG) {
        list = os_strdup(value);
        if (list == nullptr)
            return -1;
    }

    int32_t ret = 0;
    switch (idx) {
    case KW_BS:
        // bs= sets both sides, so ibs= or obs= must follow it to differ: bs=4096 ibs=512 reads 512
        // and writes 4096, while ibs=512 bs=4096 uses 4096 for both.
        ret = parse_size32("bs", value, 0, &opt->ibs);
        opt->obs = opt->ibs;
        break;
    case KW_MBS:
        ret = parse_size32("mbs", value, 0, &opt->mbs);
        break;
    case KW_COUNT:
        // The flag tells count=0 from no count at all: totals() limits the job only when it is
        // set, and then 0 means nothing to move.
        ret = parse_size("count", value, 0, INT64_MAX, &opt->count);
        if (ret == 0)
            opt->flags |= DD_F_COUNT;
        break;
    case KW_SEEK:
        ret = parse_size("seek", value, 0, INT64_MAX, &opt->seek);
        break;
    case KW_SKIP:
        ret = parse_size("skip", value, 0, INT64_MAX, &opt->skip);
        break;
    case KW_OFFSET:
        // Replaces any earlier seek= and skip= with one common value and marks both as bytes, the
        // form that start_offset takes without multiplying by a block size.
        ret = parse_size("offset", value, 0, INT64_MAX, &opt->seek);
        if (ret != 0)
            break;
        opt->skip = opt->seek;
        opt->flags |= DD_F_SKIP_BYTES | DD_F_SEEK_BYTES;
        break;
    case KW_IF:
        set_text(&opt->if_, value);
        break;
    case KW_OF:
        set_text(&opt->of, value);
        break;
    case KW_STATUS:
        opt->flags |= parse_comma_flags(list, k_status_words, "status") << DD_STATUS_SHIFT;
        break;
    case KW_PROXY:
        set_text(&opt->proxy, value);
        break;
    case KW_PROXY_URL:
        set_text(&opt->proxy_url, value);
        break;
    case KW_IBS:
        ret = parse_size32("ibs", value, 0, &opt->ibs);
        break;
    case KW_OBS:
        ret = parse_size32("obs", value, 0, &opt->obs);
        break;
    case KW_CONV:
    {
        const uint32_t m = parse_comma_flags(list, k_conv_words, "conv") << DD_CONV_SHIFT;
        // Nothing would swap the bytes: refused rather than written unswapped.
        if ((m & DD_F_SWAB) != 0) {
            ret = bad_value("conv", value, "swab (swapping byte pairs) is not supported");
            break;
        }
        opt->flags |= m;
        break;
    }
    case KW_IFLAG: {
        const uint32_t m = parse_comma_flags(list, k_iflag_words, "iflag") << DD_IFLAG_SHIFT;
        // The word file works in reverse: its bit is masked out here and clears the default flag
        // below. iflag=direct,file thus sets the direct flag and drops DD_F_IFILE, and no later
        // iflag= can set it again.
        opt->flags |= m & ~DD_F_IFILE;
        if ((m & DD_F_IFILE) != 0)
            opt->flags &= ~DD_F_IFILE;
        break;
    }
    case KW_OFLAG: {
        const uint32_t m = parse_comma_flags(list, k_oflag_words, "oflag") << DD_OFLAG_SHIFT;
        opt->flags |= m & ~DD_F_OFILE;
        if ((m & DD_F_OFILE) != 0)
            opt->flags &= ~DD_F_OFILE;
        break;
    }
    case KW_LEVEL:
        // An unknown level name is refused (the logger names it in its own error line).
        if (log2_ioctl(nullptr, LOG2_CMD_LEVEL_STR, reinterpret_cast<uintptr_t>(value), 0) != 0) {
            ret = -2;
            break;
        }
        if (std::strcmp(value, "dbg") == 0 || std::strcmp(value, "verb") == 0)
            log2_ioctl(nullptr, LOG2_CMD_FLAGS_STR, reinterpret_cast<uintptr_t>("time|tid|func"), 0);
        break;
    case KW_RETRY_OPEN:
        ret = parse_i32("retry_open", value, &opt->retry_count);
        opt->retry_kind = 2;
        break;
    case KW_BAD_FILL_STR:
        // Strict copy: a text longer than the field is refused, never cut or dropped silently.
        if (str_safecopy(opt->bad_fill_str, sizeof(opt->bad_fill_str), value) != 0) {
            std::fprintf(stderr, "bad_fill_str length=%zu error: at most %d characters\n",
                         std::strlen(value), DD_BAD_FILL_MAX);
            ret = -2;
        }
        break;
    case KW_BAD_SKIP_SECTORS:
        ret = parse_i32("bad_skip_sectors", value, &opt->bad_skip_sectors);
        break;
    case KW_BAD_RETRY_COUNT:
        ret = parse_i32("bad_retry_count", value, &opt->bad_retry_count);
        break;
    case KW_RETRY_TIMEOUT_MINUTES:
        ret = parse_i32("retry_timeout_minutes", value, &opt->retry_timeout_minutes);
        opt->retry_kind = 1;
        break;
    case KW_RETRY_DELAY_SECONDS:
        ret = parse_i32("retry_delay_seconds", value, &opt->retry_delay_seconds);
        break;
    case KW_DISABLE_OS_HIBERNATE:
    {
        int32_t n = 0;
        ret = parse_i32("disable_os_hibernate", value, &n);
        opt->disable_os_hibernate = static_cast<uint8_t>(n & 0xff);
    }
        break;
    case KW_DISABLE_PACK_TRANSPORT:
    {
        int32_t n = 0;
        ret = parse_i32("disable_pack_transport", value, &n);
        opt->disable_pack_transport = static_cast<uint8_t>(n & 0xff);
    }
        break;
    case KW_COOL_DOWN:
        ret = apply_cool_down(opt, value);
        break;
    case KW_BS_COUNT: {
        int32_t n = 0;
        ret = parse_i32("bs_count", value, &n);
        // A step covers at least one block, so 0 and negative numbers become 1.
        opt->bs_count = n < 1 ? 1 : n;
        break;
    }
    case KW_CLEAR_MODE:
    {
        // 00 to FF, or 100 for random data.
        int64_t c = 0;
        // The digits are hexadecimal, so 10 is byte value 16 and FF is 255. The upper limit is the
        // text 100, which is 256: one past the largest byte, so the mark for random data cannot be
        // mistaken for a fill byte.
        ret = parse_int("clear_mode", value, 16, 0, 0x100, &c);
        if (ret != 0)
            break;
        opt->clear_chr = static_cast<int32_t>(c);
        opt->mode = DD_MODE_CLEAR;
    }
        break;
    case KW_HASH_MODE: {
        const int32_t m = file_hash_str2flag(value);
        if (m <= 0) {
            ret = -1;
            break;
        }
        // Every name must be a mode: one unknown name among known ones is refused, not dropped.
        if (!all_hash_names_known(value)) {
            ret = bad_value("hash_mode", value, "unknown hash mode name (md5, sha1, sha256, sha512, sm3, xxh3, p...)");
            break;
        }
        // The mode is switched only after both checks, so a refused list leaves the record as it
        // was.
        opt->mode = DD_MODE_HASH;
        opt->hash_mode = static_cast<uint32_t>(m);
        // Overwrites an earlier bs_count=, so that keyword has to come after hash_mode=:
        // bs_count=8 hash_mode=md5 ends with 32, the other order with 8.
        opt->bs_count = 32;
        break;
    }
    case KW_BCOUNT_MODE:
        opt->mode = DD_MODE_BCOUNT;
        opt->bs_count = 32;
        break;
    case KW_DIFF_MODE:
        if (std::strcmp(value, "byte") == 0 || std::strcmp(value, "bs") == 0) {
            opt->mode = DD_MODE_DIFF;
            opt->diff_what = std::strcmp(value, "bs") == 0 ? MDIFF_BS_MODE : 2;
        } else if (std::strcmp(value, "bin") == 0) {
            opt->mode = DD_MODE_DIFF_BIN;
            opt->diff_what = 2;
        } else {
            ret = -1;
            break;
        }
        // Drops the digest choice of an earlier hash_mode=. The three values below are defaults of
        // the comparison and likewise replace earlier ones, so diff_max_count=, mbs= and bs_count=
        // take effect only after diff_mode=.
        opt->hash_mode = 0;
        opt->diff_max = 8;
        opt->mbs = 65536;
        opt->bs_count = 1024;
        break;
    case KW_DIFF_MAX_COUNT: {
        int32_t n = 0;
        ret = parse_i32("diff_max_count", value, &n);
        opt->diff_max = n < 0 ? 0 : n;
        break;
    }
    case KW_SYNC_MODE:
        opt->mode = DD_MODE_SYNC;
        opt->mbs = 65536;
        opt->bs_count = 1024;
        break;
    default:
        ret = -1;
        break;
    }
    // The cases leave the switch with break and not with return, so that the copy made for the
    // comma lists is released on refusals too.
    os_free(list);
    return ret;
}

int32_t dd_opt_parse(dd_opt* opt, int argc, char** argv)
{
    // Arguments are applied from left to right, skipping the program name. The first refusal ends
    // the loop, and what was applied before it stays in the record.
    for (int i = 1; i < argc; ++i) {
        const int32_t r = dd_opt_apply(opt, argv[i]);
        if (r != 0)
            return r;
    }
    return 0;
}

void dd_cmdline_hide(int argc, char** argv, char* out, uint64_t size)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line.push_back(' ');
        const char* arg = argv[i];
        const char* eq = std::strchr(arg, '=');
        if (eq != nullptr) {
            const std::string key(arg, static_cast<size_t>(eq - arg));
            // These keywords carry device names or URLs, which may hold credentials, so their
            // values go through url_safe_hide_fmt; other arguments are copied as typed. A new
            // keyword that takes a URL has to be added here.
            if (key == "if" || key == "of" || key == "proxy_url") {
                char hidden[DD_URL_MAX];
                url_safe_hide_fmt(eq + 1, hidden);
                line.append(key).append("=").append(hidden);
                continue;
            }
        }
        line.append(arg);
    }
    str_safecopy_trunc(out, size, line.c_str());
}

int32_t dd_lib_init()
{
    // exchange returns the old value, so only the first call sees 0 and runs bd_init. dd_lib_exit
    // does not reset the mark, so calling this again afterwards does not start the library a
    // second time.
    static std::atomic<int32_t> started{0};
    if (started.exchange(1) == 0)
        bd_init();
    return 0;
}

int32_t dd_lib_exit()
{
    bd_exit();
    return 0;
}

namespace {
// Callbacks that are inside dd_signal_callback right now; main waits for 0 after clearing
// dd_job and before freeing the job.
std::atomic<int32_t> g_cb_busy{0};
}  // namespace

int dd_signal_callback(int signo)
{
    // Counted before dd_job is read. The other way round, dd_job_clear could find the count at 0
    // between the read and the increment, and the job could be freed while it is used here.
    g_cb_busy.fetch_add(1);
    int ret = -1;
    dd_ctx* job = dd_job.load();
    if (job != nullptr) {
        if (signo == SIGUSR1) {
            // Printed by the worker at its next check, never here.
            if (job->running.load() != 0)
                job->summary_req.store(1);
            // The signal counts as handled even when the job is not running; -1 is left for other
            // signals and for the time without a job.
            ret = 0;
        } else if (os_panic_is_exit_signal(signo) != 0) {
            dd_stop(job);
            ret = 0;
        }
    }
    // Must stay after the last use of job and be reached on every path: an early return above
    // would leave the count raised and dd_job_clear waiting forever.
    g_cb_busy.fetch_sub(1);
    return ret;
}

void dd_job_clear()
{
    // Null is stored first, so callbacks that start from now on find no job, and the loop waits
    // only for those that may have read the old pointer. Calling this from inside the callback
    // would never end, as it would wait for its own count.
    dd_job.store(nullptr);
    while (g_cb_busy.load() != 0)
        std::this_thread::yield();
}
