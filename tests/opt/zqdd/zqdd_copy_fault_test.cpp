// Fault injection against the real binary: an LD_PRELOAD shim fails reads and writes of one
// file on a byte range (EIO, ENODATA, EAGAIN, ENOSPC, or a short write). Bad-sector handling is
// checked against GNU dd conv=noerror,sync and against a model of the fill pattern; retries by
// count and by time, with and without re-blocking, against the input itself.
#include <algorithm>
#include <sstream>

#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

using env_list = std::vector<std::pair<std::string, std::string>>;

class FaultTest : public CopyTest {
protected:
    void SetUp() override {
        CopyTest::SetUp();
        if (shim().empty()) GTEST_SKIP() << "the fault shim could not be built (cc)";
    }

    // Faults the shim injected (one log line "op offset len errno" each) into calls of at least
    // min_len bytes; the file layer's sector-size probes read 512 to 4096 bytes at offset 0.
    size_t faults(size_t min_len = 0) const {
        std::istringstream log(slurp(path("faults")));
        std::string op;
        long long off = 0;
        size_t len = 0;
        int eno = 0;
        size_t n = 0;
        while (log >> op >> off >> len >> eno)
            if (len >= min_len) ++n;
        return n;
    }

    env_list faults_on(const std::string& file, const char* op, const char* eno, long long start, long long end,
                       int times = -1) const {
        env_list e{{"ZQ_FAULT_PATH", file},
                   {"ZQ_FAULT_OP", op},
                   {"ZQ_FAULT_ERRNO", eno},
                   {"ZQ_FAULT_START", std::to_string(start)},
                   {"ZQ_FAULT_END", std::to_string(end)},
                   {"ZQ_FAULT_TIMES", std::to_string(times)},
                   {"ZQ_FAULT_LOG", path("faults")}};
        return fault_env(e);
    }

    run_result zqdd_with(const env_list& env, std::vector<std::string> args, const std::string& in = "") {
        run_spec s;
        s.args = std::move(args);
        s.env = env;
        s.in = in;
        return zqdd(s);
    }
};

constexpr size_t k_mib = 1 << 20;

// Medium errors (EIO, ENODATA) by default: the block becomes zeros, as with GNU dd
// conv=noerror,sync, the summary counts the bytes, and the copy ends with the read-failure
// status 3: the output is not an exact image.
TEST_F(FaultTest, BadSectorZeroFillMatchesGnuNoerrorSync) {
    for (const char* eno : {"EIO", "ENODATA"}) {
        SCOPED_TRACE(eno);
        spit(path("in"), make_data(3 * k_mib, 40));
        unlink(path("faults").c_str());
        const env_list env = faults_on(path("in"), "read", eno, k_mib + 100, k_mib + 101);
        const run_result r = zqdd_with(env, {"if=" + path("in"), "of=" + path("ours"), "bs=512k"});
        run_spec g;
        g.args = {"if=" + path("in"), "of=" + path("theirs"), "bs=512k", "conv=noerror,sync"};
        g.env = env;
        const run_result rg = dd(g);
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(rg.err.find("error reading"), std::string::npos) << "the shim did not reach GNU dd: " << rg.err;
        EXPECT_TRUE(slurp(path("ours")) == slurp(path("theirs")));
        const std::string out = slurp(path("ours"));
        EXPECT_EQ(out.substr(k_mib, 512 * 1024), std::string(512 * 1024, '\0'));
        EXPECT_TRUE(has(r.err, "read [" + path("in") + "] offset=1048576 bs=524288 errno=-250 error:")) << r.err;
        EXPECT_TRUE(has(r.err, "3145728 bytes (3.0M) copied, bad_bytes: 524288 (512.0K), [")) << r.err;
        EXPECT_EQ(records(r.err), "6+0 records in\n6+0 records out\n");
    }
}

// conv=bad_read re-reads the block in pieces of bad_skip_sectors sectors and fills only the
// pieces that stay unreadable, with bad_fill_str.
TEST_F(FaultTest, BadReadFillsOnlyUnreadablePiecesWithThePattern) {
    const std::string data = make_data(3 * k_mib, 41);
    spit(path("in"), data);
    const long long start = k_mib + 5000, end = k_mib + 12300;
    const run_result r = zqdd_with(faults_on(path("in"), "read", "EIO", start, end),
                                   {"if=" + path("in"), "of=" + path("out"), "bs=512k", "conv=bad_read",
                                    "bad_skip_sectors=8", "bad_fill_str=ABC"});
    EXPECT_EQ(r.code, 3) << r.err;
    // Pieces of 4096 bytes from the block start; those meeting [start, end) get the pattern.
    std::string want = data;
    std::string unit(32, '\0');
    unit.replace(0, 3, "ABC");
    for (size_t p = k_mib; p < k_mib + 512 * 1024; p += 4096) {
        if (static_cast<long long>(p) < end && static_cast<long long>(p + 4096) > start)
            for (size_t i = 0; i < 4096; ++i) want[p + i] = unit[i % 32];
    }
    EXPECT_TRUE(slurp(path("out")) == want);
    EXPECT_TRUE(has(r.err, "bad_bytes: 12288 (12.0K), [")) << r.err;
    EXPECT_EQ(faults(), 4u);  // the block read and three pieces
}

TEST_F(FaultTest, NoerrorEndsThePassWithoutZeroFillOrRetry) {
    spit(path("in"), make_data(3 * k_mib, 42));
    const run_result r = zqdd_with(faults_on(path("in"), "read", "EIO", k_mib, k_mib + 1),
                                   {"if=" + path("in"), "of=" + path("out"), "bs=512k", "conv=noerror",
                                    "retry_delay_seconds=1"});
    EXPECT_EQ(r.code, 1) << r.err;  // a plain file's read failure is final
    EXPECT_EQ(faults(), 1u);
    EXPECT_TRUE(slurp(path("out")) == slurp(path("in")).substr(0, k_mib));
    EXPECT_TRUE(has(r.err, "1048576 bytes (1.0M) copied")) << r.err;
}

// Retries reopen both devices and go on at the step that failed: by count, by time, and with
// re-blocking (obs differs from ibs) both after a read failure and after a short write.
TEST_F(FaultTest, RetriesEndInAnExactCopy) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        bool write;  // a short write of the output, else EAGAIN reads of the input
        long long at;
        int times;
        size_t want_faults;
    } rows[] = {
        {"eagain_once_default_policy", {"bs=512k", "retry_delay_seconds=1"}, false, k_mib + 10, 1, 1},
        {"by_count", {"bs=512k", "retry_open=2", "retry_delay_seconds=1"}, false, k_mib + 10, 3, 3},
        {"by_time", {"bs=512k", "retry_timeout_minutes=1", "retry_delay_seconds=1"}, false, k_mib + 10, 2, 2},
        {"reblocking_read", {"ibs=1M", "obs=300k", "retry_delay_seconds=1"}, false, k_mib + 10, 2, 2},
        {"reblocking_short_write", {"ibs=1M", "obs=300k", "retry_delay_seconds=1"}, true, 1000000, 2, 2},
        {"reblocking_up_short_write", {"ibs=64k", "obs=1M", "retry_delay_seconds=1"}, true, 2000000, 1, 1},
    };
    const std::string data = make_data(3 * k_mib + 12345, 43);
    spit(path("in"), data);
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        unlink(path("faults").c_str());
        unlink(path("out").c_str());
        env_list env = w.write ? faults_on(path("out"), "write", "EIO", w.at, w.at + 1, w.times)
                               : faults_on(path("in"), "read", "EAGAIN", w.at, w.at + 1, w.times);
        if (w.write) env.emplace_back("ZQ_FAULT_SHORT", "1");
        std::vector<std::string> args = w.args;
        args.push_back("if=" + path("in"));
        args.push_back("of=" + path("out"));
        const run_result r = zqdd_with(env, args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(faults(), w.want_faults);
        EXPECT_TRUE(slurp(path("out")) == data);
        EXPECT_TRUE(has(r.err, std::to_string(data.size()) + " bytes (")) << r.err;
        EXPECT_TRUE(has(r.err, w.write ? "len!=rlen error" : "errno=-52 error:")) << r.err;
    }
}

TEST_F(FaultTest, RetryByCountGivesUpAfterCountPlusOneRetries) {
    spit(path("in"), make_data(3 * k_mib, 44));
    const run_result r = zqdd_with(faults_on(path("in"), "read", "EAGAIN", k_mib, k_mib + 1),
                                   {"if=" + path("in"), "of=" + path("out"), "bs=512k", "retry_open=2",
                                    "retry_delay_seconds=1"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(faults(), 4u);
    EXPECT_TRUE(slurp(path("out")) == slurp(path("in")).substr(0, k_mib));
}

// Failures that are never retried, with their exit statuses.
TEST_F(FaultTest, FinalFailures) {
    spit(path("in"), make_data(3 * k_mib, 45));
    struct row {
        const char* name;
        std::string file;
        const char* op;
        const char* eno;
        long long start;
        bool short_write;
        std::vector<std::string> args;
        bool stdin_in;
        int code;
        std::string text;
    } rows[] = {
        {"read_failure_before_any_write", path("in"), "read", "EAGAIN", 0, false,
         {"if=" + path("in"), "of=" + path("out")}, false, 3, "errno=-52 error:"},
        {"disk_full_is_fatal", path("out"), "write", "ENOSPC", 2 * k_mib, false,
         {"if=" + path("in"), "of=" + path("out"), "bs=1M"}, false, 1, "No space left on device"},
        {"short_write_before_any_write", path("out"), "write", "EIO", 0, true,
         {"if=" + path("in"), "of=" + path("out"), "bs=1M"}, false, 4, "len=1048576 rlen=524288 len!=rlen error"},
        {"ram_disk_output_is_not_reopened", path("in"), "read", "EAGAIN", 2 * k_mib, false,
         {"if=" + path("in"), "of=dev://umem_disk/?size=10M", "bs=1M"}, false, 3, "errno=-52 error:"},
        {"stream_input_is_not_retried", path("in"), "read", "EAGAIN", 2 * k_mib, false,
         {"of=" + path("out"), "bs=1M"}, true, 1, "read [/dev/stdin] offset=2097152"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        unlink(path("faults").c_str());
        unlink(path("out").c_str());
        env_list env = faults_on(w.file, w.op, w.eno, w.start, w.start + 1);
        if (w.short_write) env.emplace_back("ZQ_FAULT_SHORT", "1");
        std::vector<std::string> args = w.args;
        args.push_back("retry_delay_seconds=1");
        const run_result r = zqdd_with(env, args, w.stdin_in ? path("in") : "");
        EXPECT_EQ(r.code, w.code) << r.err;
        EXPECT_EQ(faults(4097), 1u);
        EXPECT_TRUE(has(r.err, w.text)) << r.err;
    }
}

// A hash job whose input read fails once in the middle (in its second range: a failure before
// any byte was done is not retried) reopens the input and continues from the saved digest
// state: the printed digests are those of the whole input.
TEST_F(FaultTest, RetryInTheMiddleOfAHashPrintsTheWholeInputDigest) {
    const std::string data = make_data(5 * k_mib + 777, 47);
    spit(path("in"), data);
    auto tool_digest = [&](const char* tool) {
        std::string cmd = std::string(tool) + " '" + path("in") + "'";
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256] = {0};
        std::string line = (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) ? buf : "";
        if (p != nullptr) pclose(p);
        return line.substr(0, line.find(' '));
    };
    const std::string sha256 = tool_digest("sha256sum");
    const std::string md5 = tool_digest("md5sum");
    ASSERT_EQ(sha256.size(), 64u);
    ASSERT_EQ(md5.size(), 32u);
    for (const char* mode : {"hash_mode=sha256,md5", "hash_mode=sha256,md5 conv=cal_one_task"}) {
        SCOPED_TRACE(mode);
        unlink(path("faults").c_str());
        std::vector<std::string> args;
        std::string m = mode;
        for (size_t at = 0; at != std::string::npos;) {
            size_t sp = m.find(' ', at);
            args.push_back(m.substr(at, sp == std::string::npos ? sp : sp - at));
            at = sp == std::string::npos ? sp : sp + 1;
        }
        args.push_back("bs=64k");  // 32 blocks per range: 2 MiB
        args.push_back("retry_delay_seconds=1");
        args.push_back("if=" + path("in"));
        const run_result r = zqdd_with(faults_on(path("in"), "read", "EAGAIN", 3 * k_mib + 10, 3 * k_mib + 11, 1), args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(faults(), 1u) << r.err;
        EXPECT_TRUE(has(r.out, "SHA256: " + sha256)) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "MD5: " + md5)) << r.out << r.err;
    }
}

}  // namespace
