// Job set-up and shutdown: the checks of dd_work, the job report, the cipher seam, buffers and
// mode records, the wait for the worker and the bounded, never-cancelling close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libdd/dd.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_url.h"
#include "support/zqtest.h"

namespace {

class TempDir {
public:
    TempDir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "dd_job_XXXXXX").string();
        std::vector<char> b(t.begin(), t.end());
        b.push_back('\0');
        if (mkdtemp(b.data()) != nullptr)
            path_ = b.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& n) const { return path_ + "/" + n; }

private:
    std::string path_;
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 0x12345678;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

void write_file(const std::string& p, const std::vector<uint8_t>& d)
{
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

std::vector<uint8_t> read_file(const std::string& p)
{
    std::ifstream i(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(i), {});
}

// An option record parsed from arguments.
struct Opts {
    dd_opt opt;
    explicit Opts(std::vector<std::string> args)
    {
        dd_opt_init(&opt);
        for (std::string& a : args)
            EXPECT_EQ(dd_opt_apply(&opt, a.c_str()), 0) << a;
    }
    ~Opts() { dd_opt_free(&opt); }
};

class DdJob : public testing::Test {
protected:
    static void SetUpTestSuite() { dd_lib_init(); }
};

struct FailCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // a log line that names the reason
};

TEST_F(DdJob, SetupFailuresReturnOneAndCloseCleanly)
{
    TempDir dir;
    const std::string in = dir / "in";
    write_file(in, pattern(4096));
    const std::string iff = "if=" + in;
    const std::string off = "of=" + (dir / "out");
    const FailCase cases[] = {
        {"IbsZero", {"ibs=0"}, "ibs=0 error range: [1-9223372036854775807]"},
        {"ObsZero", {"obs=0"}, "obs=0 error range: [1-9223372036854775807]"},
        {"DiffWithoutDigestBlock", {"diff_mode=bs", "mbs=0"}, "hash_bs must > 0"},
        {"SyncWithoutDigestBlock", {"sync_mode=", "mbs=0"}, "hash_bs must > 0"},
        {"DiffBlockNotMultiple", {"bs=100000", "diff_mode=bs"},
         "hash_bs=65536 bs/hash_bs Must be a multiple"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(iff);
        args.push_back(off);
        Opts o(args);
        zqtest::LogCapture cap;
        testing::internal::CaptureStderr();
        dd_ctx* ctx = dd_open();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(dd_work(ctx, &o.opt), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cap.contains(c.message)) << cap.text();
        EXPECT_EQ(ctx->thread, nullptr);
        EXPECT_EQ(ctx->running.load(), 0);
        EXPECT_EQ(dd_close(ctx), 0);
    }
}

TEST_F(DdJob, CloseOfAFreshContextAndNullIsHarmless)
{
    EXPECT_EQ(dd_close(dd_open()), 0);
    EXPECT_EQ(dd_close(nullptr), 0);
}

TEST_F(DdJob, FailedWaitReportsOneNotSuccess)
{
    dd_ctx* ctx = dd_open();
    ASSERT_NE(ctx, nullptr);
    zqtest::LogCapture cap;
    cap.set_level(LOG2_DBG);
    EXPECT_EQ(dd_wait_stop(ctx), 1);
    EXPECT_TRUE(cap.contains("os_thread_wait ret="));
    EXPECT_EQ(dd_close(ctx), 0);
}

TEST_F(DdJob, StopStoresTheThreeWords)
{
    dd_ctx* ctx = dd_open();
    ASSERT_NE(ctx, nullptr);
    ctx->flags.store(DD_F_NOTRUNC);
    EXPECT_EQ(dd_stop(ctx), 0);
    EXPECT_EQ(ctx->flags.load(), DD_F_NOTRUNC | DD_F_STOP);
    EXPECT_EQ(ctx->cancel_in.stop.load(), 1u);
    EXPECT_EQ(ctx->cancel_out.stop.load(), 1u);
    EXPECT_EQ(ctx->cancel_in.callback, nullptr);
    EXPECT_EQ(ctx->cancel_in.user, nullptr);
    EXPECT_EQ(dd_close(ctx), 0);
}

// The job report names both devices with their secrets hidden; an unknown stream cipher then
// refuses the job clearly (before any thread exists) and never shows the key.
TEST_F(DdJob, ReportHidesSecretsAndUnknownCipherRefuses)
{
    setenv("ZQ_CRYPT_NAME", "des", 1);
    setenv("ZQ_CRYPT_KEY", "TopSecretKeyMaterial42", 1);
    setenv("ZQ_CRYPT_ENC", "0", 1);
    Opts o({"if=zqp://alice:PwIn1@127.0.0.1:6688/img.zqz?key=QueryKey9",
            "of=/tmp/dd_job_never_written?password=PwOut2", "bs=64k"});
    zqtest::LogCapture cap;
    testing::internal::CaptureStderr();
    dd_ctx* ctx = dd_open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(dd_work(ctx, &o.opt), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("ZQ_CRYPT_NAME");
    unsetenv("ZQ_CRYPT_KEY");
    unsetenv("ZQ_CRYPT_ENC");
    EXPECT_EQ(ctx->thread, nullptr);
    EXPECT_EQ(dd_close(ctx), 0);

    EXPECT_NE(err.find("in_file=[zqp://user:pwd@host:port/img.zqz?key=] dtype=["), std::string::npos)
        << err;
    EXPECT_NE(err.find("out_file=[/tmp/dd_job_never_written?password=] dtype=["),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("block_size=[65536]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("is_contiue=[0]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ZQ_CRYPT_NAME=des\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ZQ_CRYPT_ENC=0\n"), std::string::npos) << err;
    EXPECT_TRUE(cap.contains("cipher_bs_open [des] failed")) << cap.text();
    const std::string all = err + cap.text();
    for (const char* secret : {"TopSecretKeyMaterial42", "PwIn1", "QueryKey9", "PwOut2", "alice"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(std::filesystem::exists("/tmp/dd_job_never_written"));
}

TEST_F(DdJob, ModeReportLines)
{
    struct Row {
        std::vector<std::string> args;
        std::vector<const char*> lines;
    } rows[] = {
        {{"clear_mode=100", "bs=4k", "bs_count=3"},
         {"clear_chr=[RANDOM]\n", "clear_bs_count=[3]\n", "block_size=[4096]\n"}},
        {{"clear_mode=a"}, {"clear_chr=[0A]\n", "clear_bs_count=[1]\n"}},
        {{"hash_mode=sha256,md5"}, {"hash_mode=[", "hash_bs_count=[32]\n"}},
        {{"bcount_mode=u8", "bs_count=2"}, {"bcount_mode=u8\n", "bcount_bs_count=[2]\n"}},
        {{"conv=resume"}, {"is_contiue=[1]\n"}},
    };
    setenv("ZQ_CRYPT_NAME", "des", 1);  // an unknown cipher stops the set-up after the report
    for (auto& r : rows) {
        SCOPED_TRACE(r.args[0]);
        std::vector<std::string> args = r.args;
        args.push_back("if=/dev/null");
        args.push_back("of=/dev/null");
        Opts o(args);
        zqtest::LogCapture cap;
        testing::internal::CaptureStderr();
        dd_ctx* ctx = dd_open();
        EXPECT_EQ(dd_work(ctx, &o.opt), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        for (const char* l : r.lines)
            EXPECT_NE(err.find(l), std::string::npos) << l << " in " << err;
        // Clear has no input, hash and bcount no output.
        if (o.opt.mode == DD_MODE_CLEAR) {
            EXPECT_EQ(err.find("in_file="), std::string::npos);
        }
        if (o.opt.mode == DD_MODE_HASH || o.opt.mode == DD_MODE_BCOUNT) {
            EXPECT_EQ(err.find("out_file="), std::string::npos);
        }
        EXPECT_EQ(dd_close(ctx), 0);
    }
    unsetenv("ZQ_CRYPT_NAME");
}

TEST_F(DdJob, AddProxy)
{
    struct Row {
        const char* name;
        const char* proxy;
        const char* proxy_url;
        const char* want;  // NULL: check only that a proxy_url parameter was added
    } rows[] = {
        {"/tmp/a.img", "px", nullptr, "/tmp/a.img"},
        {"/tmp/a.img", nullptr, "http://p:1", "/tmp/a.img"},
        {"zqp://h/p", nullptr, nullptr, "zqp://h/p"},
        {"zqp://h/p", "px", nullptr, "zqp://h/p?proxy=px"},
        {"zqp://h/p", "px", "http://p:1", "zqp://h/p?proxy=px"},
        {"zqp://h/p?a=1", "px", nullptr, "zqp://h/p?a=1&proxy=px"},
        {"zqp://h/p", nullptr, "http://p:1", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + (r.proxy ? r.proxy : "-"));
        dd_opt o;
        dd_opt_init(&o);
        o.proxy = r.proxy ? os_strdup(r.proxy) : nullptr;
        o.proxy_url = r.proxy_url ? os_strdup(r.proxy_url) : nullptr;
        char out[DD_URL_MAX];
        dd_add_proxy(r.name, &o, out);
        if (r.want != nullptr) {
            EXPECT_STREQ(out, r.want);
        } else {
            EXPECT_TRUE(url_has_query(out, "proxy_url")) << out;
            char v[256];
            url_get_query(out, "proxy_url", "", v, sizeof(v));
            EXPECT_STRNE(v, "http://p:1") << "the proxy URL travels encoded";
            EXPECT_FALSE(url_has_query(out, "proxy"));
        }
        dd_opt_free(&o);
    }
}

// A FIFO the test holds open for reading and writing, so the worker's read blocks until the test
// writes or lets go.
class Fifo {
public:
    explicit Fifo(const std::string& path) : path_(path)
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~Fifo() { release(); }
    void write_all(const std::vector<uint8_t>& d)
    {
        size_t off = 0;
        while (off < d.size()) {
            const ssize_t n = ::write(fd_, d.data() + off, d.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    void release()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Plain fields of the context that the worker writes, read without a data race.
int64_t peek(int64_t& v) { return std::atomic_ref<int64_t>(v).load(); }
int32_t peek(int32_t& v) { return std::atomic_ref<int32_t>(v).load(); }

// Until the worker has opened its devices (or ended): a FIFO let go before the worker's open
// would leave that open waiting for a writer for ever.
bool wait_opened(dd_ctx* ctx);

bool wait_for(const std::function<bool()>& cond, int ms = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

bool wait_opened(dd_ctx* ctx)
{
    return wait_for([ctx] { return peek(ctx->opened) == 1 || ctx->running.load() == 0; });
}

TEST_F(DdJob, ReblockingGetsTwoBuffersAndCopiesExactly)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    const std::string out = dir / "out";
    Fifo f(fifo);
    Opts o({"if=" + fifo, "of=" + out, "bs=1M", "ibs=512", "obs=4096", "status=none"});
    testing::internal::CaptureStderr();
    dd_ctx* ctx = dd_open();
    ASSERT_EQ(dd_work(ctx, &o.opt), 0);
    // The worker waits for data: the set-up is visible and stays put.
    EXPECT_EQ(ctx->ibs, 512);
    EXPECT_EQ(ctx->obs, 4096);
    EXPECT_NE(ctx->flags.load() & DD_F_REBLOCK, 0u);
    EXPECT_NE(ctx->ibuf, nullptr);
    EXPECT_NE(ctx->obuf, nullptr);
    EXPECT_NE(ctx->obuf, ctx->ibuf);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->ibuf) % 4096, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->obuf) % 4096, 0u);
    EXPECT_EQ(ctx->retry_kind, 1);
    EXPECT_EQ(ctx->retry_timeout_ms, 60000);
    EXPECT_EQ(ctx->retry_delay, 5);
    const std::vector<uint8_t> data = pattern(300000);
    f.write_all(data);
    EXPECT_TRUE(wait_opened(ctx));
    f.release();
    EXPECT_EQ(dd_wait_stop(ctx), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dd_close(ctx), 0);
    EXPECT_EQ(read_file(out), data);
}

TEST_F(DdJob, SameBlockSizesShareOneBuffer)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    Fifo f(fifo);
    Opts o({"if=" + fifo, "of=" + (dir / "out"), "bs=64k", "retry_open=0",
            "retry_delay_seconds=0", "status=none"});
    testing::internal::CaptureStderr();
    dd_ctx* ctx = dd_open();
    ASSERT_EQ(dd_work(ctx, &o.opt), 0);
    EXPECT_EQ(ctx->ibs, 65536);
    EXPECT_EQ(ctx->flags.load() & DD_F_REBLOCK, 0u);
    EXPECT_EQ(ctx->obuf, ctx->ibuf);
    EXPECT_EQ(ctx->retry_kind, 2);
    EXPECT_EQ(ctx->retry_count, 1);
    EXPECT_EQ(ctx->retry_delay, 1);
    EXPECT_TRUE(wait_opened(ctx));
    f.release();
    dd_wait_stop(ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dd_close(ctx), 0);
}

TEST_F(DdJob, HashStepIsBsTimesBsCount)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    Fifo f(fifo);
    Opts o({"if=" + fifo, "hash_mode=md5", "bs=1M", "conv=cal_one_task", "status=none"});
    testing::internal::CaptureStderr();
    dd_ctx* ctx = dd_open();
    ASSERT_EQ(dd_work(ctx, &o.opt), 0);
    EXPECT_EQ(ctx->mode, DD_MODE_HASH);
    EXPECT_EQ(ctx->ibs, 32LL << 20);
    EXPECT_EQ(ctx->obs, 32LL << 20);
    EXPECT_EQ(ctx->bs, 1LL << 20);
    EXPECT_EQ(ctx->use_in, 1);
    EXPECT_EQ(ctx->use_out, 0);
    ASSERT_NE(ctx->hash, nullptr);
    EXPECT_EQ(ctx->hash->req.hash_flag, 1u);
    EXPECT_EQ(ctx->hash->req.bs, 1u << 20);
    EXPECT_EQ(ctx->hash->req.use_pool, 0);
    EXPECT_EQ(ctx->hash->req.force_local, 0);
    EXPECT_EQ(ctx->hash->bs_count, 32);
    EXPECT_EQ(ctx->ibuf, nullptr);  // the digest hook reads the device itself
    EXPECT_TRUE(wait_opened(ctx));
    f.release();
    dd_wait_stop(ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dd_close(ctx), 0);
}

TEST_F(DdJob, BadReadDefaultsAndOffBlocks)
{
    TempDir dir;
    write_file(dir / "in", pattern(8192));
    Opts o({"if=" + (dir / "in"), "of=" + (dir / "out"), "conv=bad_read,off_blocks", "offset=2",
            "bad_fill_str=XY", "retry_timeout_minutes=0", "retry_delay_seconds=600",
            "status=none"});
    testing::internal::CaptureStderr();
    dd_ctx* ctx = dd_open();
    ASSERT_EQ(dd_work(ctx, &o.opt), 0);
    EXPECT_EQ(ctx->bad_skip_sectors, 128);
    EXPECT_EQ(ctx->bad_retry_count, 1);
    EXPECT_STREQ(ctx->bad_fill_str, "XY");
    EXPECT_EQ(ctx->flags.load() & (DD_F_SKIP_BYTES | DD_F_SEEK_BYTES), 0u);
    // Minutes 0 count as 1; the delay is capped by the window.
    EXPECT_EQ(ctx->retry_timeout_ms, 60000);
    EXPECT_EQ(ctx->retry_delay, 60);
    dd_wait_stop(ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dd_close(ctx), 0);
}

// A stop while the worker waits for data on a stream ends the job with 8.
TEST_F(DdJob, StopWhileWaitingOnAStreamEndsWithEight)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    Fifo f(fifo);
    Opts o({"if=" + fifo, "of=" + (dir / "out"), "bs=4k", "status=none"});
    testing::internal::CaptureStderr();
    dd_ctx* ctx = dd_open();
    ASSERT_EQ(dd_work(ctx, &o.opt), 0);
    f.write_all(pattern(4096));
    ASSERT_TRUE(wait_for([ctx] { return peek(ctx->in_full) == 1; }));
    dd_stop(ctx);
    EXPECT_EQ(dd_wait_stop(ctx), 8);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dd_close(ctx), 0);
}

// A stand-in worker that does what a worker stuck in a blocking call looks like from outside:
// running stays 1 until the test lets it go.
struct StuckWorker {
    dd_ctx* ctx;
    std::atomic<int32_t> go{0};
    std::atomic<int32_t> ran_after_close{0};
    std::atomic<int32_t>* closed = nullptr;
    bool in_stream_read = false;

    static int32_t run(void* p)
    {
        auto* w = static_cast<StuckWorker*>(p);
        if (w->in_stream_read)
            w->ctx->stream_read_ms.store(os_get_mono_ms());
        while (w->go.load() == 0)
            os_sleep_ms(5);
        if (w->closed != nullptr && w->closed->load() != 0)
            w->ran_after_close.store(1);
        w->ctx->stream_read_ms.store(0);
        w->ctx->running.store(0);
        return DD_ERR_STOP;
    }
};

// A worker that sits in a stream read the stop cannot cut short: after a short grace the wait
// reports the stop (8) while the worker is still inside its read.
TEST_F(DdJob, WaitReportsTheStopOfAWorkerStuckInAStreamRead)
{
    dd_ctx* ctx = dd_open();
    StuckWorker w{ctx};
    w.in_stream_read = true;
    ctx->running.store(1);
    ctx->thread = os_thread_init2("dd_work", StuckWorker::run, &w, 0, nullptr);
    ASSERT_NE(ctx->thread, nullptr);
    ASSERT_TRUE(wait_for([ctx] { return ctx->stream_read_ms.load() != 0; }));
    dd_stop(ctx);
    EXPECT_EQ(dd_wait_stop(ctx), 8);
    EXPECT_EQ(ctx->running.load(), 1);
    w.go.store(1);
    EXPECT_EQ(dd_close(ctx), 0);
}

// dd_close waits a bounded time and never cancels: a worker that does not end is left detached
// with its context, and it goes on to its end by itself.
TEST_F(DdJob, CloseNeverCancelsAWorkerThatDoesNotEnd)
{
    static dd_ctx* ctx = nullptr;  // kept reachable while the worker may still use it
    ctx = dd_open();
    std::atomic<int32_t> closed{0};
    StuckWorker w{ctx};
    w.closed = &closed;
    ctx->running.store(1);
    ctx->thread = os_thread_init2("dd_work", StuckWorker::run, &w, 0, nullptr);
    ASSERT_NE(ctx->thread, nullptr);
    zqtest::LogCapture cap;
    cap.set_level(LOG2_DBG);
    EXPECT_EQ(dd_close(ctx), 0);
    closed.store(1);
    EXPECT_TRUE(cap.contains("wait thread exit timeout")) << cap.text();
    EXPECT_NE(ctx->flags.load() & DD_F_STOP, 0u);
    EXPECT_EQ(ctx->cancel_in.stop.load(), 1u);
    EXPECT_EQ(ctx->running.load(), 1);
    w.go.store(1);
    EXPECT_TRUE(wait_for([] { return ctx->running.load() == 0; }));
    EXPECT_TRUE(wait_for([&w] { return w.ran_after_close.load() == 1; }));
    // The thread handle was released by dd_close; the worker frees it on its way out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->~dd_ctx();
    os_free(ctx);
    ctx = nullptr;
}

TEST_F(DdJob, CloseWhileTheWorkerRunsStopsItWithinTheBound)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    Fifo f(fifo);
    Opts o({"if=" + fifo, "of=" + (dir / "out"), "bs=4k", "status=none"});
    testing::internal::CaptureStderr();
    dd_ctx* ctx = dd_open();
    ASSERT_EQ(dd_work(ctx, &o.opt), 0);
    f.write_all(pattern(8192));
    ASSERT_TRUE(wait_for([ctx] { return peek(ctx->in_full) == 2; }));
    // Let go of the FIFO in a moment: the worker then sees the stop and ends within the bound.
    std::thread t([&f] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f.release();
    });
    EXPECT_EQ(dd_close(ctx), 0);
    t.join();
    testing::internal::GetCapturedStderr();
}

}  // namespace
