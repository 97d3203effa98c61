// Option record, keyword table, argument parsing, comma lists, usage text, the hidden command
// line and the signal callback.
#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "libdd/dd.h"
#include "libpal/basic/pal_mem.h"
#include "support/zqtest.h"

namespace {

// Parses the arguments into a fresh record; the result of dd_opt_parse.
struct Parsed {
    dd_opt opt;
    int32_t ret;
    explicit Parsed(std::vector<std::string> args)
    {
        dd_opt_init(&opt);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("zqdd"));
        for (std::string& a : args)
            argv.push_back(a.data());
        ret = dd_opt_parse(&opt, static_cast<int>(argv.size()), argv.data());
    }
    ~Parsed() { dd_opt_free(&opt); }
};

constexpr uint32_t kDefaultFlags = DD_F_IFILE | DD_F_OFILE;

TEST(DdOpt, DefaultsOfTheRecord)
{
    dd_opt o;
    std::memset(&o, 0x5a, sizeof(o));
    dd_opt_init(&o);
    EXPECT_EQ(o.mode, 0);
    EXPECT_EQ(o.flags, (1u << 18) | (1u << 22));
    EXPECT_EQ(o.ibs, 2097152);
    EXPECT_EQ(o.obs, 2097152);
    EXPECT_EQ(o.retry_kind, 1);
    EXPECT_EQ(o.retry_delay_seconds, 5);
    EXPECT_EQ(o.retry_timeout_minutes, 1);
    EXPECT_EQ(o.retry_count, 0);
    EXPECT_EQ(o.disable_os_hibernate, 1);
    EXPECT_EQ(o.disable_pack_transport, 0);
    EXPECT_EQ(o.if_, nullptr);
    EXPECT_EQ(o.of, nullptr);
    EXPECT_EQ(o.proxy, nullptr);
    EXPECT_EQ(o.proxy_url, nullptr);
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(o.mbs, 0);
    EXPECT_EQ(o.bs_count, 0);
    EXPECT_EQ(o.bad_fill_str[0], '\0');
    EXPECT_EQ(o.cool_work_ms, 0);
    EXPECT_EQ(o.thread_attrs, nullptr);
}

TEST(DdOpt, KeywordTableHasTheThirtyThreeKeywordsInOrder)
{
    const char* names[] = {"bs",
                           "mbs",
                           "count",
                           "seek",
                           "skip",
                           "offset",
                           "if",
                           "of",
                           "status",
                           "proxy",
                           "proxy_url",
                           "ibs",
                           "obs",
                           "conv",
                           "iflag",
                           "oflag",
                           "level",
                           "retry_open",
                           "bad_fill_str",
                           "bad_skip_sectors",
                           "bad_retry_count",
                           "retry_timeout_minutes",
                           "retry_delay_seconds",
                           "disable_os_hibernate",
                           "disable_pack_transport",
                           "cool_down",
                           "bs_count",
                           "clear_mode",
                           "hash_mode",
                           "bcount_mode",
                           "diff_mode",
                           "diff_max_count",
                           "sync_mode"};
    ASSERT_EQ(sizeof(names) / sizeof(names[0]), 33u);
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(dd_keyword_index(names[i]), i) << names[i];
    // Named in the usage text, but not keywords; matching is exact and case-sensitive.
    for (const char* bad : {"retry", "proxy_name", "BS", "If", "", "bs ", "sync"})
        EXPECT_EQ(dd_keyword_index(bad), -1) << "[" << bad << "]";
}

// One row: the arguments and a check of the resulting record.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    void (*check)(const dd_opt& o);
};

const ParseCase kParseCases[] = {
    {"NoArgumentsKeepTheDefaults", {},
     [](const dd_opt& o) {
         EXPECT_EQ(o.ibs, 2097152);
         EXPECT_EQ(o.flags, kDefaultFlags);
     }},
    {"BsSetsBothBlockSizes", {"bs=1M"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.ibs, 1048576);
         EXPECT_EQ(o.obs, 1048576);
     }},
    {"LaterIbsOverridesBs", {"bs=4k", "ibs=512"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.ibs, 512);
         EXPECT_EQ(o.obs, 4096);
     }},
    {"SuffixesChainAndIgnoreCase", {"ibs=1bk", "obs=2KB", "mbs=1m"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.ibs, 512 * 1024);
         EXPECT_EQ(o.obs, 2000);
         EXPECT_EQ(o.mbs, 1048576);
     }},
    {"CountSetsItsBit", {"count=5"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.count, 5);
         EXPECT_EQ(o.flags, kDefaultFlags | DD_F_COUNT);
     }},
    {"SkipAndSeekTakeSizes", {"skip=2", "seek=3k"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.skip, 2);
         EXPECT_EQ(o.seek, 3072);
         EXPECT_EQ(o.flags, kDefaultFlags);
     }},
    {"OffsetSetsBothInBytes", {"offset=1M"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.skip, 1048576);
         EXPECT_EQ(o.seek, 1048576);
         EXPECT_EQ(o.flags, kDefaultFlags | DD_F_SKIP_BYTES | DD_F_SEEK_BYTES);
     }},
    {"LargeSizesStay64Bit", {"skip=3T", "count=5G"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.skip, 3LL << 40);
         EXPECT_EQ(o.count, 5LL << 30);
     }},
    {"NamesAreCopiedAndLaterOnesReplace",
     {"if=/tmp/a", "of=zqp://u:p@h/x", "if=/tmp/b=c", "proxy=px", "proxy_url=socks5://q"},
     [](const dd_opt& o) {
         EXPECT_STREQ(o.if_, "/tmp/b=c");
         EXPECT_STREQ(o.of, "zqp://u:p@h/x");
         EXPECT_STREQ(o.proxy, "px");
         EXPECT_STREQ(o.proxy_url, "socks5://q");
     }},
    {"EmptyValueIsAnEmptyName", {"of="},
     [](const dd_opt& o) { EXPECT_STREQ(o.of, ""); }},
    {"EveryConvWordHasItsBit",
     {"conv=notrunc,sync,noerror,fsync", "conv=resume,bad_read,off_blocks,cal_one_task,"
                                          "cal_force_local"},
     [](const dd_opt& o) { EXPECT_EQ(o.flags, kDefaultFlags | (0x3ffu & ~DD_F_SWAB)); }},
    {"ConvToleratesTheTrailingComma", {"conv=notrunc,"},
     [](const dd_opt& o) { EXPECT_EQ(o.flags, kDefaultFlags | DD_F_NOTRUNC); }},
    {"IflagFileOnlyClearsItsBit", {"iflag=file"},
     [](const dd_opt& o) { EXPECT_EQ(o.flags, DD_F_OFILE); }},
    {"IflagDirectFile", {"iflag=direct,file"},
     [](const dd_opt& o) { EXPECT_EQ(o.flags, DD_F_OFILE | DD_F_IDIRECT); }},
    {"IflagSkipBytesVss", {"iflag=skip_bytes,vss"},
     [](const dd_opt& o) { EXPECT_EQ(o.flags, kDefaultFlags | DD_F_SKIP_BYTES | DD_F_VSS); }},
    {"OflagWords", {"oflag=seek_bytes,direct,file"},
     [](const dd_opt& o) { EXPECT_EQ(o.flags, DD_F_IFILE | DD_F_SEEK_BYTES | DD_F_ODIRECT); }},
    {"StatusWords", {"status=none,noxfer", "status=md5,sha1"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.flags, kDefaultFlags | DD_F_NONE | DD_F_NOXFER | DD_F_MD5 | DD_F_SHA1);
     }},
    {"CoolDownWithDash", {"cool_down=2-1"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.cool_work_ms, 120000);
         EXPECT_EQ(o.cool_rest_ms, 60000);
     }},
    {"CoolDownWithUnderscore", {"cool_down=2_1"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.cool_work_ms, 120000);
         EXPECT_EQ(o.cool_rest_ms, 60000);
     }},
    {"CoolDownZeroWorkIsNoCoolDown", {"cool_down=0-5"},
     [](const dd_opt& o) { EXPECT_EQ(o.cool_work_ms, 0); }},
    {"CoolDownLargeMinutesDoNotOverflow", {"cool_down=100000-40000"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.cool_work_ms, 6000000000LL);
         EXPECT_EQ(o.cool_rest_ms, 2400000000LL);
     }},
    {"BsCountAtLeastOne", {"bs_count=0"}, [](const dd_opt& o) { EXPECT_EQ(o.bs_count, 1); }},
    {"BsCountNegativeIsOne", {"bs_count=-5"}, [](const dd_opt& o) { EXPECT_EQ(o.bs_count, 1); }},
    {"BsCountValue", {"bs_count=7"}, [](const dd_opt& o) { EXPECT_EQ(o.bs_count, 7); }},
    {"DiffMaxCountAtLeastZero", {"diff_max_count=-3"},
     [](const dd_opt& o) { EXPECT_EQ(o.diff_max, 0); }},
    {"ClearMode100IsRandom", {"clear_mode=100"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_CLEAR);
         EXPECT_EQ(o.clear_chr, 256);
     }},
    {"ClearModeIsHexadecimal", {"clear_mode=ff"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_CLEAR);
         EXPECT_EQ(o.clear_chr, 255);
     }},
    {"HashModeSetsMaskAndBsCount", {"hash_mode=sha256,md5"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_HASH);
         EXPECT_EQ(o.hash_mode, 0x11u);
         EXPECT_EQ(o.bs_count, 32);
     }},
    {"BsCountAfterHashModeWins", {"hash_mode=md5", "bs_count=5"},
     [](const dd_opt& o) { EXPECT_EQ(o.bs_count, 5); }},
    {"BsCountBeforeHashModeIsReplaced", {"bs_count=5", "hash_mode=md5"},
     [](const dd_opt& o) { EXPECT_EQ(o.bs_count, 32); }},
    {"BcountModeIgnoresItsValue", {"bcount_mode=anything"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_BCOUNT);
         EXPECT_EQ(o.bs_count, 32);
     }},
    {"DiffModeByte", {"hash_mode=md5", "diff_mode=byte"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF);
         EXPECT_EQ(o.diff_what, 2);
         EXPECT_EQ(o.hash_mode, 0u);
         EXPECT_EQ(o.diff_max, 8);
         EXPECT_EQ(o.mbs, 65536);
         EXPECT_EQ(o.bs_count, 1024);
     }},
    {"DiffModeBsThenMaxCountKeeps", {"diff_mode=bs", "diff_max_count=100"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF);
         EXPECT_EQ(o.diff_what, 4);
         EXPECT_EQ(o.diff_max, 100);
     }},
    {"MaxCountThenDiffModeEndsWithEight", {"diff_max_count=100", "diff_mode=bs"},
     [](const dd_opt& o) { EXPECT_EQ(o.diff_max, 8); }},
    {"DiffModeBin", {"diff_mode=bin"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_DIFF_BIN);
         EXPECT_EQ(o.diff_what, 2);
     }},
    {"SyncMode", {"sync_mode=auto", "mbs=4k"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_SYNC);
         EXPECT_EQ(o.mbs, 4096);
         EXPECT_EQ(o.bs_count, 1024);
     }},
    {"HashModeAfterSyncModeMakesAHashJob", {"sync_mode=", "hash_mode=xxh3"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.mode, DD_MODE_HASH);
         EXPECT_EQ(o.bs_count, 32);
     }},
    {"RetryOpenIsRetryByCount", {"retry_open=3"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.retry_count, 3);
         EXPECT_EQ(o.retry_kind, 2);
     }},
    {"RetryTimeoutIsRetryByTime", {"retry_open=3", "retry_timeout_minutes=4",
                                   "retry_delay_seconds=9"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.retry_timeout_minutes, 4);
         EXPECT_EQ(o.retry_kind, 1);
         EXPECT_EQ(o.retry_delay_seconds, 9);
     }},
    {"ByteOptionsKeepTheLowByte", {"disable_os_hibernate=256", "disable_pack_transport=257"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.disable_os_hibernate, 0);
         EXPECT_EQ(o.disable_pack_transport, 1);
     }},
    {"BadSectorOptions", {"bad_skip_sectors=8", "bad_retry_count=2", "bad_fill_str=BAD!"},
     [](const dd_opt& o) {
         EXPECT_EQ(o.bad_skip_sectors, 8);
         EXPECT_EQ(o.bad_retry_count, 2);
         EXPECT_STREQ(o.bad_fill_str, "BAD!");
     }},
    {"BadFillStrOfExactly32Characters", {"bad_fill_str=0123456789abcdef0123456789ABCDEF"},
     [](const dd_opt& o) { EXPECT_STREQ(o.bad_fill_str, "0123456789abcdef0123456789ABCDEF"); }},
    {"TwoDashesAreSkippedAnywhere", {"--", "bs=1k", "--"},
     [](const dd_opt& o) { EXPECT_EQ(o.ibs, 1024); }},
};

TEST(DdOpt, ParseTable)
{
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.args);
        ASSERT_EQ(p.ret, 0);
        c.check(p.opt);
    }
}

TEST(DdOpt, UsageErrors)
{
    const std::vector<std::string> bad[] = {
        {"foo"},                    // no "="
        {"-v"},                     // "-v" among the arguments has no "="
        {"---"},                    // three dashes
        {"bs=1k", "retry=3"},       // named in the usage text, not a keyword
        {"BS=1k"},                  // case-sensitive
        {"=5"},                     // empty keyword
        {"cool_down=2"},            // no separator
        {"cool_down="},
        {"hash_mode=foo"},          // no known mode
        {"hash_mode="},
        {"diff_mode=xyz"},
        {"diff_mode=BYTE"},
        {"diff_mode="},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.back());
        Parsed p(args);
        EXPECT_EQ(p.ret, -1);
    }
}

// Values that do not parse whole, or do not fit their field, are refused with one line that
// names the keyword and the value; nothing of the record changes.
TEST(DdOpt, MalformedAndOversizedValuesAreRefused)
{
    const struct {
        const char* arg;
        const char* message;
    } cases[] = {
        {"count=abc", "count=abc error: not a number"},
        {"count=-1", "count=-1 error: not a number"},
        {"count=99999999999999999999999", "count=99999999999999999999999 error: out of range"},
        {"count=16E", "count=16E error: unknown unit suffix"},
        {"skip=-1", "skip=-1 error"},
        {"seek=-1", "seek=-1 error"},
        {"skip=1E", "skip=1E error: unknown unit suffix"},
        {"skip=10P9", "skip=10P9 error"},
        {"offset= 5", "offset= 5 error"},
        {"bs=4294968320", "bs=4294968320 error: out of range [0-2147483647]"},
        {"bs=5G", "bs=5G error: out of range"},
        {"ibs=4294967297", "ibs=4294967297 error: out of range"},
        {"obs=2G", "obs=2G error: out of range"},
        {"mbs=1.5k", "mbs=1.5k error"},
        {"bs=-4k", "bs=-4k error: not a number"},
        {"clear_mode=zz", "clear_mode=zz error: not a hexadecimal number"},
        {"clear_mode=101", "clear_mode=101 error: out of range"},
        {"retry_open=x", "retry_open=x error: not a whole number"},
        {"retry_timeout_minutes=1m", "retry_timeout_minutes=1m error"},
        {"bs_count=99999999999", "bs_count=99999999999 error: out of range"},
        {"diff_max_count=", "diff_max_count= error"},
        {"cool_down=2-x", "cool_down=x error: not a whole number"},
        {"conv=notrunc,swab", "conv=notrunc,swab error: swab"},
        {"hash_mode=md5,foo", "hash_mode=md5,foo error: unknown hash mode name"},
        {"level=loud", "error: invalid level [loud]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        testing::internal::CaptureStderr();
        Parsed p({c.arg});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.ret, -2);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        dd_opt fresh;
        dd_opt_init(&fresh);
        EXPECT_EQ(p.opt.count, fresh.count);
        EXPECT_EQ(p.opt.ibs, fresh.ibs);
        EXPECT_EQ(p.opt.mode, fresh.mode);
        EXPECT_EQ(p.opt.flags, fresh.flags);
    }
}

TEST(DdOpt, ParsingStopsAtTheFirstBadArgument)
{
    Parsed p({"bs=1k", "oops", "ibs=512"});
    EXPECT_EQ(p.ret, -1);
    EXPECT_EQ(p.opt.ibs, 1024);
}

TEST(DdOpt, TooLongBadFillStrIsRefusedClearly)
{
    testing::internal::CaptureStderr();
    Parsed p({"bad_fill_str=0123456789abcdef0123456789ABCDEFx"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.ret, -2);
    EXPECT_STREQ(p.opt.bad_fill_str, "");
    EXPECT_NE(err.find("bad_fill_str"), std::string::npos) << err;
    EXPECT_NE(err.find("32"), std::string::npos) << err;
}

TEST(DdOpt, ParseCommaFlagsGivesTheTextBackUnchanged)
{
    char text[] = "notrunc,sync,,resume";
    const uint32_t m = parse_comma_flags(text, "notrunc\0sync\0noerror\0fsync\0swab\0resume\0",
                                         "conv");
    EXPECT_EQ(m, 0x23u);
    EXPECT_STREQ(text, "notrunc,sync,,resume");
}

TEST(DdOptDeath, UnknownListWordEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* arg : {"conv=sync,foo", "iflag=bogus", "oflag=skip_bytes", "status=md5,,x"}) {
        SCOPED_TRACE(arg);
        const std::string a(arg);
        const std::string kw = a.substr(0, a.find('='));
        const std::string word = a.substr(a.find_last_of(",=") + 1);
        EXPECT_EXIT(
            {
                dd_opt o;
                dd_opt_init(&o);
                dd_opt_apply(&o, arg);
                std::_Exit(0);
            },
            testing::ExitedWithCode(1),
            "error: invalid arg \\[" + word + "\\] in \\[" + kw + "\\]");
    }
}

// The usage text line by line.
const char* const kUsageLines[] = {
    "zqdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file [staic]",
    "",
    "usage: zqdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]",
    "\t[seek=N] conv=[notrunc|noerror|sync|fsync|resume]",
    "\tiflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]",
    "\tstatus=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]",
    "\tbs=BYTES    read and write BYTES bytes at a time",
    "\tibs=N       Read N bytes at a time",
    "\tobs=N       Write N bytes at a time",
    "\tmbs=N       Sync Diff N bytes at a time",
    "\tcount=N     copy only N input blocksn",
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output",
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input",
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes",
    "\tif=FILE     read from FILE instead of stdin",
    "\tof=FILE     write to FILE instead of stdout",
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]",
    "\tconv=notrunc   Don't truncate output file",
    "\tconv=noerror   Continue after read errors",
    "\tconv=bad_read  Allows damaged sector fills to continue reading",
    "\tconv=sync      Pad blocks with zeros",
    "\tconv=fsync     Physically write data out before finishing",
    "\tconv=swab      Swap every pair of bytes",
    "\tconv=resume    Continue writing at the end of the output file",
    "\tconv=off_blocks offset=N is in BLOCKS",
    "\tconv=cal_one_task [hash bcount] is computed using one thread",
    "\tconv=cal_force_local [hash bcount] force local calculation",
    "\tiflag=skip_bytes skip=N is in bytes",
    "\toflag=seek_bytes seek=N is in bytes",
    "\tiflag=direct   use direct I/O for data",
    "\tiflag=file Open as a file, otherwise parse as a supported image format",
    "\tiflag=vss   use windows shadow copy file",
    "\tretry_timeout_minutes=NUM  Retry limit time minutes",
    "\tretry_delay_seconds=NUM  Retry delay interval seconds",
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors",
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors",
    "\tbad_retry_count=NUM maximum number of retries for a sector read error",
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation",
    "\tdisable_pack_transport=[1|0] disable pack transport",
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device",
    "\tbs_count=[1-4096] The number of hash blocks is cal each time",
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random",
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]",
    "\tbcount_mode=[u8] Calculate the distribution of data",
    "\tdiff_mode=[byte|bs|bin] Compare mode",
    "\tdiff_max_count=[1-8192] Record the maximum number of different positions",
    "\tsync_mode=[auto] Synchronize file data",
    "\tstatus=noxfer  Suppress rate output",
    "\tstatus=none    Suppress all output",
    "\tstatus=md5     output MD5 value of copy data",
    "\tproxy_name=[name] zq_proxy.ini proxy_name",
    "\tproxy_url=[http|sock4|sock5] set proxy url",
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]",
    "",
    "",
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T",
};

std::string usage_expected()
{
    std::string s;
    for (const char* l : kUsageLines)
        s.append(l).append("\n");
    return s;
}

TEST(DdOpt, UsageTextLineByLine)
{
    char buf[8192];
    const int n = dd_usage_text(buf, sizeof(buf));
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<int>(sizeof(buf)));
    EXPECT_EQ(std::string(buf), usage_expected());
}

TEST(DdOptDeath, UsageGoesToStandardErrorWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(dd_usage(), testing::ExitedWithCode(1),
                "zqdd v1\\.7\\.7\\.0 \\(2025-11-27\\) \\[little\\] - convert and copy a file "
                "\\[staic\\]");
}

TEST(DdOpt, CommandLineHidesTheSecretsOfEveryDeviceName)
{
    std::vector<std::string> args = {
        "zqdd",
        "if=zqp://alice:Secr3tPw@127.0.0.1:6688/disk.img?key=KeyValue1&vol_idx=2",
        "of=/tmp/out.img?password=Pw2Value",
        "proxy_url=http://bob:ProxyPw3@proxy.example:3128",
        "bs=1M",
        "bad_fill_str=BAD"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    char out[4096];
    dd_cmdline_hide(static_cast<int>(argv.size()), argv.data(), out, sizeof(out));
    const std::string line(out);
    for (const char* secret : {"Secr3tPw", "KeyValue1", "Pw2Value", "ProxyPw3", "alice", "bob"})
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    EXPECT_NE(line.find("if=zqp://user:pwd@host:port/disk.img?"), std::string::npos) << line;
    EXPECT_NE(line.find("vol_idx=2"), std::string::npos) << line;
    EXPECT_NE(line.find("of=/tmp/out.img?password="), std::string::npos) << line;
    EXPECT_NE(line.find(" bs=1M bad_fill_str=BAD"), std::string::npos) << line;
}

TEST(DdOpt, CommandLineOfPlainArgumentsIsUnchanged)
{
    std::vector<std::string> args = {"zqdd", "if=/dev/sda", "of=disk.img", "bs=4M", "--"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    char out[4096];
    dd_cmdline_hide(static_cast<int>(argv.size()), argv.data(), out, sizeof(out));
    EXPECT_STREQ(out, "if=/dev/sda of=disk.img bs=4M --");
}

TEST(DdOpt, SignalCallbackWithoutAJobDeclines)
{
    dd_job.store(nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGHUP})
        EXPECT_EQ(dd_signal_callback(s), -1) << s;
}

TEST(DdOpt, SignalCallbackOnlyStoresToTheJob)
{
    dd_ctx* job = dd_open();
    ASSERT_NE(job, nullptr);
    dd_job.store(job);

    // SIGUSR1 while the worker does not run: handled, nothing requested.
    EXPECT_EQ(dd_signal_callback(SIGUSR1), 0);
    EXPECT_EQ(job->summary_req.load(), 0u);
    // While it runs: the interim summary is requested from the worker; the job goes on.
    job->running.store(1);
    EXPECT_EQ(dd_signal_callback(SIGUSR1), 0);
    EXPECT_EQ(job->summary_req.load(), 1u);
    EXPECT_EQ(job->flags.load() & DD_F_STOP, 0u);
    // Other signals are not the job's.
    EXPECT_EQ(dd_signal_callback(SIGHUP), -1);
    EXPECT_EQ(dd_signal_callback(SIGPIPE), -1);
    EXPECT_EQ(job->flags.load() & DD_F_STOP, 0u);
    // A stop signal: the stop bit and both cancel records.
    for (int s : {SIGINT, SIGQUIT, SIGTERM}) {
        job->flags.store(0);
        job->cancel_in.stop.store(0);
        job->cancel_out.stop.store(0);
        EXPECT_EQ(dd_signal_callback(s), 0);
        EXPECT_NE(job->flags.load() & DD_F_STOP, 0u) << s;
        EXPECT_EQ(job->cancel_in.stop.load(), 1u);
        EXPECT_EQ(job->cancel_out.stop.load(), 1u);
    }
    job->running.store(0);
    dd_job_clear();
    EXPECT_EQ(dd_job.load(), nullptr);
    EXPECT_EQ(dd_signal_callback(SIGINT), -1);
    EXPECT_EQ(dd_close(job), 0);
}

}  // namespace
