// Diff and sync inside the engine: the record dd_work builds, the digest mask without per-block
// records (md5) that still finds every difference, and a collector out of memory that fails the
// job instead of reporting differences or equality.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libdd/dd.h"
#include "libpal/memory/mem_diff.h"
#include "support/zqtest.h"

namespace {

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "dd_diff_XXXXXX").string();
        if (mkdtemp(t.data()) != nullptr) path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& n) const { return path_ + "/" + n; }

private:
    std::string path_;
};

void write_file(const std::string& p, const std::string& d) {
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write(d.data(), static_cast<std::streamsize>(d.size()));
}

std::string read_file(const std::string& p) {
    std::ifstream i(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(i), {});
}

std::string data(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

struct Opts {
    dd_opt opt;
    explicit Opts(const std::vector<std::string>& args) {
        dd_opt_init(&opt);
        for (const std::string& a : args) EXPECT_EQ(dd_opt_apply(&opt, a.c_str()), 0) << a;
    }
    ~Opts() { dd_opt_free(&opt); }
};

struct job_out {
    int32_t status;
    std::string out;
    std::string err;
};

// Runs a whole job; its exit status and what it printed.
job_out run_job(dd_opt* opt) {
    job_out r{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    dd_ctx* ctx = dd_open();
    if (dd_work(ctx, opt) == 0)
        r.status = dd_wait_stop(ctx);
    else
        r.status = 1;
    dd_close(ctx);
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

class DdDiff : public testing::Test {
protected:
    static void SetUpTestSuite() { dd_lib_init(); }
};

TEST_F(DdDiff, WorkBuildsTheRecordOfEachMode) {
    TempDir dir;
    write_file(dir / "a", data(1000, 1));
    struct tcase {
        const char* mode;
        int32_t want_mode;
        int32_t what;
        bool chain;
        uint8_t target;
    };
    const tcase cases[] = {
        {"diff_mode=bs", DD_MODE_DIFF_HASH, MDIFF_BS_MODE, true, 1},
        {"diff_mode=byte", DD_MODE_DIFF_HASH, 2, true, 1},
        {"diff_mode=bin", DD_MODE_DIFF_BIN, 2, false, 0},
        {"sync_mode=auto", DD_MODE_SYNC, 0, true, 0},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.mode);
        // The input is a FIFO without a writer: the worker waits in its open while the record
        // is looked at (a worker that ends frees the record), then sees an empty input.
        const std::string fifo = dir / "fifo";
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Opts o({c.mode, "mbs=4096", "bs_count=8", "bs=16384", "if=" + fifo, "of=" + (dir / "a")});
        testing::internal::CaptureStderr();
        dd_ctx* ctx = dd_open();
        ASSERT_EQ(dd_work(ctx, &o.opt), 0);
        ASSERT_NE(ctx->diff, nullptr);
        dd_diff_rec* d = ctx->diff;
        EXPECT_EQ(ctx->mode, c.want_mode);
        EXPECT_EQ(d->diff_what, c.what);
        EXPECT_EQ(d->chain_on, c.chain ? 1 : 0);
        EXPECT_EQ(d->copy_bs, 16384);
        ASSERT_NE(d->collector, nullptr);
        EXPECT_EQ(d->collector->flag & MDIFF_BS_MODE, c.what & MDIFF_BS_MODE);
        if (c.chain) {
            EXPECT_EQ(ctx->ibs, 8 * 4096);
            EXPECT_EQ(d->chain.has_target, c.target);
            EXPECT_EQ(d->chain.max_io, 16384u);
            EXPECT_EQ(d->in_req.bs, 4096u);
            EXPECT_EQ(d->in_req.use_pool, 1);
            EXPECT_GE(d->rec_cap, 8u * 33);
        }
        // Opening the writer end lets the worker's open return; closing it ends the input.
        const int wfd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(wfd, 0);
        ::close(wfd);
        dd_wait_stop(ctx);
        dd_close(ctx);
        testing::internal::GetCapturedStderr();
    }
}

// A digest mask without a block-parallel mode yields no per-block records: every step is
// compared byte by byte (diff) or copied whole (sync), never taken as equal.
TEST_F(DdDiff, AnMd5MaskStillFindsEveryDifference) {
    TempDir dir;
    const std::string a = data(200000, 7);
    std::string b = a;
    b[12345] = static_cast<char>(b[12345] ^ 0x10);
    b[150000] = static_cast<char>(b[150000] ^ 0x01);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    struct tcase {
        const char* mode;
        int32_t status;
        std::vector<std::string> lines;
    };
    const tcase cases[] = {
        {"diff_mode=byte", 5, {"0x3039:\t ", "0x249f0:\t "}},
        {"diff_mode=bs", 5, {"0x3000\n", "0x24000\n"}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.mode);
        Opts o({c.mode, "mbs=4096", "bs_count=8", "bs=16384", "if=" + (dir / "a"), "of=" + (dir / "b")});
        o.opt.hash_mode = FILE_HASH_MD5;
        zqtest::LogCapture cap;
        const job_out r = run_job(&o.opt);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find("diff_same=[NO not same!!!]"), std::string::npos) << r.out;
        for (const std::string& l : c.lines) EXPECT_NE(r.out.find(l), std::string::npos) << r.out;
    }
    // Equal files with the same mask: equal, after comparing the bytes.
    Opts o({"diff_mode=byte", "mbs=4096", "bs_count=8", "bs=16384", "if=" + (dir / "a"), "of=" + (dir / "a")});
    o.opt.hash_mode = FILE_HASH_MD5;
    zqtest::LogCapture cap;
    const job_out r = run_job(&o.opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "diff_same=[YES]\n");
}

TEST_F(DdDiff, ASyncWithAnMd5MaskCopiesAndEndsEqual) {
    TempDir dir;
    const std::string a = data(100000, 9);
    std::string b = a.substr(0, 70000) + data(40000, 3);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    Opts o({"sync_mode=auto", "mbs=4096", "bs_count=8", "bs=16384", "if=" + (dir / "a"), "of=" + (dir / "b")});
    o.opt.hash_mode = FILE_HASH_MD5;
    zqtest::LogCapture cap;
    const job_out r = run_job(&o.opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "b"), a);
    EXPECT_NE(r.err.find("Sync 100000 ("), std::string::npos) << r.err;
}

void* no_record(lbuf* list) {
    (void)list;
    return nullptr;
}

TEST_F(DdDiff, ACollectorOutOfMemoryFailsTheJob) {
    TempDir dir;
    const std::string a = data(50000, 4);
    std::string b = a;
    b[100] = static_cast<char>(b[100] ^ 1);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    for (const char* mode : {"diff_mode=byte", "diff_mode=bs", "diff_mode=bin"}) {
        SCOPED_TRACE(mode);
        Opts o({mode, "mbs=4096", "bs_count=8", "bs=16384", "if=" + (dir / "a"), "of=" + (dir / "b")});
        mem_diff_set_alloc_fn(no_record);
        zqtest::LogCapture cap;
        const job_out r = run_job(&o.opt);
        mem_diff_set_alloc_fn(nullptr);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out.find("diff_same=[YES]"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("no memory for the difference records"), std::string::npos) << r.err;
    }
}

}  // namespace
