// The copy engine's device open and totals, read and write steps, worker loop and summary,
// driven on real files, pipes, RAM disks and a test driver ("faultdev") whose reads and writes
// fail where a test says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libdd/dd.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The test driver: "faultdev://NAME". Each name is a disk of cfg.size bytes whose unwritten
// bytes read as byte_at(offset); writes land in cfg.image and are counted per byte.

struct fault_cfg {
    int64_t size = 0;
    int64_t bad_start = -1;  // reads overlapping [bad_start, bad_end) fail with read_status
    int64_t bad_end = -1;
    int32_t read_status = -250;
    int read_fail_times = -1;  // -1: always
    int64_t short_at = -1;     // a read covering this offset stops there
    int64_t wbad_start = -1;   // writes overlapping fail (or are cut short)
    int64_t wbad_end = -1;
    int32_t write_status = -250;
    bool write_short = false;
    int write_fail_times = -1;
    // fault_open fills this once and later opens leave it alone, so data written before a failure
    // is still there when a copy reopens the disk and continues.
    std::vector<uint8_t> image;
    std::vector<uint8_t> written;  // per byte: times written
    int read_faults = 0;
    int write_faults = 0;
    int opens = 0;
    // Counts every BLOCK_WRITE_DONE request, including those that write_done_status makes fail.
    int write_done = 0;
    int32_t write_done_status = 0;  // not 0: BLOCK_WRITE_DONE fails with it
    // fault_close hands this back unchanged, so a value other than 0 lets a test make the close
    // itself fail.
    int close_result = 0;
    int open_fail_times = 0;        // the first opens fail
    // Recorded before the open_fail_times check, so it holds the flags of the latest attempt on
    // this disk even when that attempt was refused.
    int32_t last_oflag = 0;
};

// The map is shared by the tests and the driver callbacks. Adding an entry to a std::map leaves
// references to the others valid, so a test may hold the entry for "in" while it creates "out".
// Clearing the map ends those references and also the handles that fault_open gave out, so a
// context has to be closed first.
std::map<std::string, fault_cfg>& faults() {
    static std::map<std::string, fault_cfg> m;
    return m;
}

// 7 * 256 is a multiple of 256, so the first term alone would repeat every 256 bytes. Mixing in
// the 512-byte sector number makes neighbouring sectors differ: offset 0 gives 3 and offset 512
// gives 2. A block copied to the wrong place therefore shows up in a comparison.
uint8_t byte_at(int64_t off) { return static_cast<uint8_t>((off * 7 + 3) ^ (off >> 9)); }

std::string fault_key(const char* path) {
    std::string s(path + std::strlen("faultdev://"));
    return s.substr(0, s.find_first_of("/?"));
}

int fault_probe(const char* path, int32_t, void*) { return std::strncmp(path, "faultdev://", 11) == 0 ? 0 : -1; }

// Looks the disk up by name and returns the address of its map entry as the handle. Nothing is
// allocated for the handle, so several opens of one name share the same image and counters. A name
// that no test has set up fails with -102.
void* fault_open(const char* path, bd_open_args* args) {
    auto it = faults().find(fault_key(path));
    if (it == faults().end()) {
        ERRP_SET(&args->dev->errp, -102, "no such fault device");
        return nullptr;
    }
    fault_cfg& c = it->second;
    // Counted before the refusal below, so a refused attempt adds to opens as well.
    ++c.opens;
    c.last_oflag = args->oflag;
    if (c.open_fail_times > 0) {
        --c.open_fail_times;
        ERRP_SET(&args->dev->errp, -52, "busy, try again");
        return nullptr;
    }
    // The size differs only at the first open or after a test changes size. Then the image gets
    // its starting pattern and the write counts go back to zero. On a reopen both are kept, which
    // lets the retry tests count writes across all attempts.
    if (c.image.size() != static_cast<size_t>(c.size)) {
        c.image.resize(static_cast<size_t>(c.size));
        for (int64_t i = 0; i < c.size; ++i) c.image[static_cast<size_t>(i)] = byte_at(i);
        c.written.assign(static_cast<size_t>(c.size), 0);
    }
    args->dev->fsize = c.size;
    // A sector size that is already set is respected; 512 is just the fallback.
    if (args->dev->sector_size == 0) args->dev->sector_size = 512;
    return &c;
}

// The handle is a map entry that belongs to faults(), so nothing is freed here.
int fault_close(void* h) { return static_cast<fault_cfg*>(h)->close_result; }

// Checks for a fault first, then for the end of the disk, then for a short read. One bad byte
// fails the whole request: with a bad range of 70000 to 70001, a read of 65536 bytes at 65536
// returns -1 and delivers nothing.
int64_t fault_read(bd_dev* dev, void* h, int64_t off, void* buf, uint64_t len) {
    auto* c = static_cast<fault_cfg*>(h);
    const int64_t end = off + static_cast<int64_t>(len);
    // Both ranges exclude their end, so a read that stops exactly at bad_start succeeds.
    // read_faults serves as the counter as well: with read_fail_times at 2, two overlapping reads
    // fail and the third goes through.
    if (c->bad_start >= 0 && off < c->bad_end && end > c->bad_start &&
        (c->read_fail_times < 0 || c->read_faults < c->read_fail_times)) {
        ++c->read_faults;
        ERRP_SET0(&dev->errp, c->read_status);
        return -1;
    }
    if (off >= c->size) return 0;
    int64_t n = std::min<int64_t>(static_cast<int64_t>(len), c->size - off);
    // The offset must lie strictly inside the request. A read that starts at short_at is not cut,
    // so a caller that continues from there makes progress.
    if (c->short_at > off && c->short_at < off + n) n = c->short_at - off;
    std::memcpy(buf, c->image.data() + off, static_cast<size_t>(n));
    return n;
}

// Follows the same overlap and counting rules as fault_read, but a fault can take two forms: an
// error that leaves the image untouched, or a short write that stores the first half and returns
// its length. A request running past the end of the disk is cut to what fits, and one starting at
// or after the end returns 0.
int64_t fault_write(bd_dev* dev, void* h, int64_t off, const void* buf, uint64_t len) {
    auto* c = static_cast<fault_cfg*>(h);
    const int64_t end = off + static_cast<int64_t>(len);
    int64_t n = std::min<int64_t>(static_cast<int64_t>(len), c->size - off);
    if (c->wbad_start >= 0 && off < c->wbad_end && end > c->wbad_start &&
        (c->write_fail_times < 0 || c->write_faults < c->write_fail_times)) {
        ++c->write_faults;
        if (!c->write_short) {
            ERRP_SET0(&dev->errp, c->write_status);
            return -1;
        }
        // A 4096-byte request in the bad range stores 2048 bytes and returns 2048, with no error
        // set.
        n /= 2;
    }
    if (n <= 0) return 0;
    std::memcpy(c->image.data() + off, buf, static_cast<size_t>(n));
    // Counting per byte lets a test tell a block written twice from one written once, which the
    // image alone cannot show when the data is the same.
    for (int64_t i = off; i < off + n; ++i) ++c->written[static_cast<size_t>(i)];
    return n;
}

int64_t fault_size(bd_dev*, void* h) { return static_cast<fault_cfg*>(h)->size; }

// Returns 0 for an answered request and -1 with an error code otherwise. The handle must come from
// fault_open.
int64_t fault_ioctl(bd_dev* dev, void* h, int32_t code, void* arg, int64_t) {
    auto* c = static_cast<fault_cfg*>(h);
    switch (code) {
    case BLOCK_GET_RAW_INFO: {
        auto* info = static_cast<os_file_info*>(arg);
        info->type = BD_KIND_FIXED;
        str_safecopy_trunc(info->name, sizeof(info->name), "bd_type=faultdev");
        return 0;
    }
    case BLOCK_GET_PACK_ALGO:
        *static_cast<uint32_t*>(arg) = 0;
        return 0;
    case BLOCK_IS_STREAM:
    case BLOCK_IS_VOLATILE:
        *static_cast<uint32_t*>(arg) = 0;
        return 0;
    case BLOCK_WRITE_DONE:
        ++c->write_done;
        if (c->write_done_status != 0) {
            ERRP_SET0(&dev->errp, c->write_done_status);
            return -1;
        }
        return 0;
    // Any other request gets -37, the same status that the finishing test treats as nothing to
    // finish when BLOCK_WRITE_DONE returns it.
    default:
        ERRP_SET0(&dev->errp, -37);
        return -1;
    }
}

// The readz and writez entries are null, so data moves through fault_read and fault_write alone,
// where the faults are injected and the writes counted.
bd_drv g_fault_drv = {
    .type = 100,
    .user_data = nullptr,
    .name = "faultdev",
    .bdrv_probe = fault_probe,
    .bdrv_open = fault_open,
    .bdrv_close = fault_close,
    .bdrv_read = fault_read,
    .bdrv_readz = nullptr,
    .bdrv_write = fault_write,
    .bdrv_writez = nullptr,
    .bdrv_size = fault_size,
    .bdrv_ioctl = fault_ioctl,
};

// ---------------------------------------------------------------------------------------------
// Helpers.

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) { return zqtest::mt_bytes(n, seed); }

// A failed ASSERT leaves just this helper, because gtest returns from the function that contains
// it. The calling test is marked as failed but goes on running.
void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    }
    std::fclose(f);
}

// A file that cannot be opened gives an empty vector, the same result as an empty file, so callers
// that care check the size or contents.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

// Captures what a call writes to standard error.
class StderrCapture {
public:
    // Points descriptor 2 at a temporary file, which also catches output that bypasses stdio. A
    // file has room for whatever the call prints, while a pipe that nobody reads could fill up and
    // block it. The flush comes first so that text already buffered goes to the old target and not
    // into the capture.
    StderrCapture() {
        std::fflush(stderr);
        char tmpl[] = "/tmp/dd_rw_err_XXXXXX";
        fd_ = mkstemp(tmpl);
        // mkstemp replaces the X characters in the array, so the name is copied after the call.
        path_ = tmpl;
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    // Ends the capture and returns the text; call it once, since it closes both descriptors and
    // removes the file. The flush has to come before dup2, or buffered text would land on the
    // restored stream and be missing from the result.
    std::string finish() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
        auto v = read_file(path_);
        unlink(path_.c_str());
        return std::string(v.begin(), v.end());
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// Each test gets a fresh directory, an empty set of fault disks and at most one open context in
// ctx_. The block layer and the test driver are set up once for the whole suite.
class DdRw : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_init();
        bd_drv_add(&g_fault_drv);
    }

    void SetUp() override {
        char tmpl[] = "/tmp/dd_rw_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        faults().clear();
    }

    void TearDown() override {
        // Runs after a failed ASSERT too, so a test that leaves early still has its context
        // closed. A test that closes the context itself must set ctx_ to nullptr, or it would be
        // closed a second time here.
        if (ctx_ != nullptr) dd_close(ctx_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string path(const char* name) const { return dir_ + "/" + name; }

    // A job context as the job set-up leaves it for a copy (or the given mode).
    dd_ctx* make(const std::string& in, const std::string& out, int64_t ibs, int64_t obs, uint32_t flags = 0,
                 int32_t mode = DD_MODE_COPY) {
        // Fills in by hand the fields the engine reads and allocates the buffers, but opens no
        // device. Tests adjust skip, seek, count or the retry settings on the result before they
        // call dd_reopen_in_out or dd_work_thread.
        dd_ctx* c = dd_open();
        c->mode = mode;
        c->in_name = os_strdup(in.c_str());
        c->out_name = os_strdup(out.c_str());
        str_safecopy(c->in_url, sizeof(c->in_url), in.c_str());
        str_safecopy(c->out_url, sizeof(c->out_url), out.c_str());
        c->in_url_type = url_get_type(c->in_url);
        c->out_url_type = url_get_type(c->out_url);
        c->ibs = c->bs = ibs;
        c->obs = obs;
        c->flags = flags | DD_F_IFILE | DD_F_OFILE | DD_F_NONE;
        c->use_in = c->use_out = 1;
        c->retry_kind = 2;
        c->retry_count = 3;
        c->retry_delay = 0;
        c->disable_pack_transport = 1;
        // With 512-byte sectors this stands for 65536 bytes. The bad-read test lowers it to 8 and
        // expects pieces of 4096 bytes.
        c->bad_skip_sectors = 128;
        c->start_ms = os_get_mono_ms();
        c->ibuf = static_cast<uint8_t*>(os_malloc_align(static_cast<uint64_t>(ibs), 4096));
        // With equal block sizes, input and output share one buffer and a block is written from
        // where it was read. Different sizes need a second buffer and the re-blocking flag,
        // because input and output blocks then begin and end at different places.
        c->obuf = c->ibuf;
        if (ibs != obs) {
            c->flags |= DD_F_REBLOCK;
            c->obuf = static_cast<uint8_t*>(os_malloc_align(static_cast<uint64_t>(obs), 4096));
        }
        // Remembered for TearDown. There is one slot, so a test that calls make in a loop closes
        // the previous context first.
        ctx_ = c;
        return c;
    }

    zqtest::LogCapture log_;  // the engine's debug lines stay off the console
    std::string dir_;
    dd_ctx* ctx_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Result classes.

TEST_F(DdRw, ErrorClassesFollowTheStatusTables) {
    // The columns hold the expected class for the bad-sector check, then for reading and writing,
    // each on a device and on a plain file. In these rows a plain file gives -1 whatever the
    // status, while a device error such as -250 gives -3 for a read and -4 for a write.
    struct row {
        int32_t status;
        int32_t bad_sector, read_dev, read_file, write_dev, write_file;
    } rows[] = {
        {-250, 0, -3, -1, -4, -1},   // device i/o error: a bad sector
        {-254, 0, -3, -1, -4, -1},   // CRC error
        {-304, 0, -3, -1, -4, -1},   // ENODATA, the other medium error of Linux
        {-258, -1, -1, -1, -1, -1},  // no such device
        {-102, -1, -1, -1, -1, -1},  // not found
        {-12, -3, -1, -1, -1, -1},   // not implemented
        {-152, -3, -3, -1, -1, -1},  // disk full
        {-8, -3, -3, -1, -1, -1},    // no memory
        {-52, -3, -3, -1, -4, -1},   // try again
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(dd_bad_sector_class(r.status), r.bad_sector);
        EXPECT_EQ(dd_read_err(URL_TYPE_OTHER, r.status), r.read_dev);
        EXPECT_EQ(dd_read_err(URL_TYPE_FILE, r.status), r.read_file);
        EXPECT_EQ(dd_write_err(URL_TYPE_ZQP, r.status), r.write_dev);
        EXPECT_EQ(dd_write_err(URL_TYPE_FILE, r.status), r.write_file);
    }
    errp e{};
    // The two codes -102 and -103 share the open class -1, while -38 gives -2.
    e.code = -102;
    EXPECT_EQ(dd_open_errno(&e), -1);
    e.code = -103;
    EXPECT_EQ(dd_open_errno(&e), -1);
    e.code = -38;
    EXPECT_EQ(dd_open_errno(&e), -2);
}

// ---------------------------------------------------------------------------------------------
// Device open and totals.

TEST_F(DdRw, TotalsOfFileCopies) {
    // Block counts round up: 3000000 bytes in 1 MiB blocks is 2.86 blocks, so count is 3. In
    // skip_blocks, 2 blocks of 1048576 leave 902848 bytes, hence 1 block. In resume_partial,
    // 1000000 bytes exist already; the remaining 2000000 need 2 blocks, and with off_count 1 the
    // total is 3.
    struct row {
        const char* name;
        int64_t in_size;
        int64_t ibs;
        uint32_t flags;
        int64_t skip, seek, count;
        int64_t old_out;  // existing output bytes, -1 none
        int32_t ret;
        int64_t want_count, want_need, want_in_off, want_out_off, want_off_count, want_all_count;
    } rows[] = {
        {"three_steps", 3000000, 1 << 20, 0, 0, 0, 0, -1, 0, 3, 3000000, 0, 0, 0, 0},
        {"skip_blocks", 3000000, 1 << 20, 0, 2, 0, 0, -1, 0, 1, 3000000 - 2097152, 2097152, 0, 0, 0},
        {"skip_bytes", 3000000, 1 << 20, DD_F_SKIP_BYTES, 2, 0, 0, -1, 0, 3, 2999998, 2, 0, 0, 0},
        {"seek_blocks", 3000000, 65536, 0, 0, 4, 0, -1, 0, 46, 3000000, 0, 262144, 0, 0},
        {"count_limits", 3000000, 1 << 20, DD_F_COUNT, 0, 0, 2, -1, 0, 2, 2097152, 0, 0, 0, 0},
        {"count_beyond_end", 3000000, 1 << 20, DD_F_COUNT, 0, 0, 9, -1, 0, 3, 3000000, 0, 0, 0, 0},
        {"skip_past_end_is_zero", 3000000, 1 << 20, 0, 9, 0, 0, -1, 0, 0, 0, 9437184, 0, 0, 0},
        {"resume_partial", 3000000, 1 << 20, DD_F_RESUME, 0, 0, 0, 1000000, 0, 2, 2000000, 1000000, 1000000, 1, 3},
        {"resume_equal", 3000000, 1 << 20, DD_F_RESUME, 0, 0, 0, 3000000, -7, 0, 0, 0, 0, 0, 0},
        {"resume_longer", 3000000, 1 << 20, DD_F_RESUME, 0, 0, 0, 3000001, -7, 0, 0, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string in = path("in"), out = path("out");
        write_file(in, random_bytes(static_cast<size_t>(r.in_size), 1));
        // The output of the previous row must go, since the resume rows take their starting point
        // from the size of the existing file.
        unlink(out.c_str());
        if (r.old_out >= 0) write_file(out, random_bytes(static_cast<size_t>(r.old_out), 2));
        dd_ctx* c = make(in, out, r.ibs, r.ibs, r.flags);
        c->skip = r.skip;
        c->seek = r.seek;
        c->count = r.count;
        ASSERT_EQ(dd_reopen_in_out(c), r.ret);
        // The rows that expect -7 stop at the return value; their want columns are zero fillers
        // that are not compared.
        if (r.ret == 0) {
            EXPECT_EQ(c->count, r.want_count);
            EXPECT_EQ(c->need_bytes, r.want_need);
            EXPECT_EQ(c->in_off, r.want_in_off);
            EXPECT_EQ(c->out_off, r.want_out_off);
            EXPECT_EQ(c->off_count, r.want_off_count);
            EXPECT_EQ(c->all_count, r.want_all_count);
            EXPECT_EQ(c->retry_count, 3);
            EXPECT_EQ(c->opened, 1);
        }
        dd_close(c);
        ctx_ = nullptr;
    }
}

TEST_F(DdRw, OutputNameCarriesImageParametersButTheFileIsThePath) {
    const std::string in = path("in"), out = path("out");
    write_file(in, random_bytes(3000000, 3));
    dd_ctx* c = make(in, out, 1 << 20, 1 << 20);
    ASSERT_EQ(dd_reopen_in_out(c), 0);
    char v[256];
    url_get_query(c->out_url, "fsize", "", v, sizeof(v));
    EXPECT_STREQ(v, "3000000");
    url_get_query(c->out_url, "sector_size", "", v, sizeof(v));
    EXPECT_STREQ(v, "512");
    url_get_query(c->out_url, "acquiry_soft_ver", "", v, sizeof(v));
    EXPECT_STREQ(v, "zqdd 1.7.7.0");
    // The query parameters are added to out_url only. Finding the file under its plain path shows
    // that they did not become part of the file name.
    struct stat st {};
    EXPECT_EQ(stat(out.c_str(), &st), 0);
}

TEST_F(DdRw, SeekWithoutNotruncKeepsTheBytesBeforeTheSeekPoint) {
    const std::string in = path("in"), out = path("out");
    write_file(in, random_bytes(1000, 4));
    const auto old = random_bytes(1 << 20, 5);
    write_file(out, old);
    dd_ctx* c = make(in, out, 65536, 65536);
    // Four blocks of 65536 put the seek point at 262144. The open alone cuts the 1048576-byte
    // output to that length, before any data is copied.
    c->seek = 4;
    ASSERT_EQ(dd_reopen_in_out(c), 0);
    const auto now = read_file(out);
    ASSERT_EQ(now.size(), 4u * 65536);
    EXPECT_TRUE(std::equal(now.begin(), now.end(), old.begin()));
}

TEST_F(DdRw, NotruncKeepsTheWholeOutputAtOpen) {
    const std::string in = path("in"), out = path("out");
    write_file(in, random_bytes(1000, 4));
    const auto old = random_bytes(1 << 20, 5);
    write_file(out, old);
    dd_ctx* c = make(in, out, 65536, 65536, DD_F_NOTRUNC);
    // The seek point at 65536 lies well inside the old megabyte, so a cut made there would show up
    // as a shorter file.
    c->seek = 1;
    ASSERT_EQ(dd_reopen_in_out(c), 0);
    EXPECT_EQ(read_file(out), old);
}

// An output that cannot grow limits the job. 10M has room for all 3000000 bytes, which is 3
// blocks, while 1M lowers need_bytes to 1048576 and count to 1.
TEST_F(DdRw, FixedSizeOutputClipsTheTotals) {
    struct row {
        const char* out;
        int64_t in_size;
        int64_t want_need;
        int64_t want_count;
    } rows[] = {
        {"dev://umem_disk/?size=10M", 3000000, 3000000, 3},
        {"dev://umem_disk/?size=1M", 3000000, 1048576, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.out);
        const std::string in = path("in");
        write_file(in, random_bytes(static_cast<size_t>(r.in_size), 6));
        dd_ctx* c = make(in, r.out, 1 << 20, 1 << 20);
        ASSERT_EQ(dd_reopen_in_out(c), 0);
        EXPECT_EQ(c->out_type, BD_SIZE_FIXED);
        EXPECT_EQ(c->need_bytes, r.want_need);
        EXPECT_EQ(c->count, r.want_count);
        EXPECT_EQ(c->out_can_reopen, 0);  // a RAM disk would come back empty
        dd_close(c);
        ctx_ = nullptr;
    }
}

TEST_F(DdRw, MissingInputIsFatalAndNamesTheFile) {
    // Capturing starts before the open, because the message checked below is printed while
    // dd_reopen_in_out runs.
    StderrCapture cap;
    dd_ctx* c = make(path("nothere"), path("out"), 4096, 4096);
    EXPECT_EQ(dd_reopen_in_out(c), -1);
    const std::string err = cap.finish();
    EXPECT_NE(err.find("open [" + path("nothere") + "] error"), std::string::npos) << err;
}

// Pipes: count on an input of unknown size, skip that reads and discards, seek that is refused.
TEST_F(DdRw, PipesSkipByReadingAndRefuseSeek) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // 300 bytes fit into the pipe's buffer, so this write returns although nobody reads yet.
    // Closing the write end afterwards gives the reader an end of data after those bytes.
    ASSERT_EQ(write(fds[1], data.data(), data.size()), 300);
    close(fds[1]);
    const std::string in = "/dev/fd/" + std::to_string(fds[0]);
    dd_ctx* c = make(in, path("out"), 64, 64, DD_F_COUNT | DD_F_SKIP_BYTES);
    c->count = 5;
    c->skip = 10;
    ASSERT_EQ(dd_reopen_in_out(c), 0);
    EXPECT_EQ(c->in_stream, 1);
    EXPECT_EQ(c->in_can_reopen, 0);
    EXPECT_EQ(c->count, 5);
    // The pipe holds fewer than these 320 bytes, and 10 of them are skipped. The size of a pipe is
    // unknown at open, so the requested count stands and is not clipped as it would be for a file.
    EXPECT_EQ(c->need_bytes, 5 * 64);
    EXPECT_EQ(c->in_off, 10);
    int64_t packed = 0;
    ASSERT_EQ(dd_read_block(c, &packed), 64);
    // Byte i of the data has the value i, so a first value of 10 and a last of 73 show that
    // exactly ten bytes were discarded before the 64-byte block.
    EXPECT_EQ(c->ibuf[0], 10);
    EXPECT_EQ(c->ibuf[63], 73);
    dd_close(c);
    ctx_ = nullptr;
    close(fds[0]);

    ASSERT_EQ(pipe(fds), 0);
    write_file(path("in"), random_bytes(1000, 7));
    const std::string out = "/dev/fd/" + std::to_string(fds[1]);
    StderrCapture cap;
    c = make(path("in"), out, 64, 64);
    // A skip on the input can be done by reading, but a pipe used as output has no position to
    // move to, so the open fails with -1.
    c->seek = 2;
    EXPECT_EQ(dd_reopen_in_out(c), -1);
    const std::string err = cap.finish();
    EXPECT_NE(err.find("cannot seek"), std::string::npos) << err;
    dd_close(c);
    ctx_ = nullptr;
    close(fds[0]);
    close(fds[1]);
}

// ---------------------------------------------------------------------------------------------
// Read step.

TEST_F(DdRw, BadSectorIsZeroFilledAndCounted) {
    fault_cfg& f = faults()["in"];
    f.size = 1 << 20;
    // The single bad byte lies in the block from 65536 to 131071. Without DD_F_BAD_READ the block
    // is not read again in pieces, so all 65536 bytes are zeroed and counted as bad.
    f.bad_start = 70000;
    f.bad_end = 70001;
    dd_ctx* c = make("faultdev://in", "dev://umem_disk/?size=1M", 65536, 65536);
    StderrCapture cap;
    ASSERT_EQ(dd_reopen_in_out(c), 0);
    // Set after the open, which works out in_off itself and would overwrite an earlier value.
    c->in_off = 65536;
    // Starts at a value other than 0, so the check below proves that dd_read_block sets it.
    int64_t packed = 7;
    EXPECT_EQ(dd_read_block(c, &packed), 65536);
    EXPECT_EQ(packed, 0);
    for (int i = 0; i < 65536; ++i) ASSERT_EQ(c->ibuf[i], 0) << i;
    EXPECT_EQ(c->bad_bytes, 65536);
    const std::string err = cap.finish();
    // The message shows "host" where the disk name "in" stood.
    EXPECT_NE(err.find("read [faultdev://host/] offset=65536 bs=65536 errno=-250"), std::string::npos) << err;
}

TEST_F(DdRw, BadReadFillsOnlyTheBadPiecesWithThePattern) {
    fault_cfg& f = faults()["in"];
    f.size = 1 << 20;
    f.bad_start = 65536 + 5000;   // in the second 4096-byte piece
    f.bad_end = 65536 + 12300;    // ... up to the fourth
    f.short_at = 65536 + 20000;   // and a piece that comes back short
    dd_ctx* c = make("faultdev://in", "dev://umem_disk/?size=1M", 65536, 65536, DD_F_BAD_READ);
    // 8 sectors of 512 bytes give the 4096-byte pieces that the offsets above are chosen for.
    c->bad_skip_sectors = 8;
    str_safecopy(c->bad_fill_str, sizeof(c->bad_fill_str), "ABC");
    StderrCapture cap;
    ASSERT_EQ(dd_reopen_in_out(c), 0);
    EXPECT_EQ(c->bad_chunk, 4096);
    c->in_off = 65536;
    int64_t packed = 0;
    ASSERT_EQ(dd_read_block(c, &packed), 65536);
    cap.finish();
    // Re-reading from 65536 in 4096-byte pieces: pieces 1, 2 and 3 overlap the bad range; the
    // short piece (4) delivers 20000 - 16384 bytes and the rest is filled.
    uint8_t unit[32] = {'A', 'B', 'C'};
    // The fill unit is "ABC" followed by 29 zero bytes, repeated every 32 bytes. For i = 4129, in
    // piece 1, the position in the fill is 33, and 33 % 32 = 1 selects B.
    for (int64_t i = 0; i < 65536; ++i) {
        const int64_t piece = i / 4096;
        const bool bad = (piece >= 1 && piece <= 3) || (piece == 4 && i >= 20000);
        // The pattern starts again where the filled bytes start.
        const uint8_t want = bad ? unit[(i - (piece == 4 ? 20000 : piece * 4096)) % 32] : byte_at(65536 + i);
        ASSERT_EQ(c->ibuf[i], want) << i;
    }
    // Three whole pieces make 12288 bytes. The short piece delivers 3616 of its 4096 and adds 480,
    // so 12768 are counted.
    EXPECT_EQ(c->bad_bytes, 3 * 4096 + (4096 - (20000 - 16384)));
}

TEST_F(DdRw, ReadFailureClasses) {
    struct row {
        const char* name;
        int32_t status;
        uint32_t flags;
        int32_t want;
    } rows[] = {
        {"noerror_ends_the_pass", -250, DD_F_NOERROR, -3},
        {"missing_device_is_fatal", -258, 0, -1},
        {"other_status_is_a_read_failure", -52, 0, -3},
        {"stop_request", -250, DD_F_STOP, -8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Clearing is possible here because the context of the previous row was closed at the end
        // of its round; its device handle pointed into this map. The reference f is taken anew for
        // the same reason.
        faults().clear();
        fault_cfg& f = faults()["in"];
        f.size = 1 << 20;
        f.bad_start = 0;
        f.bad_end = 1;
        f.read_status = r.status;
        dd_ctx* c = make("faultdev://in", "dev://umem_disk/?size=1M", 65536, 65536);
        StderrCapture cap;
        ASSERT_EQ(dd_reopen_in_out(c), 0);
        // Added after the open, so the flag under test acts on the read step alone. The first and
        // last rows use the status that would otherwise be zero-filled, which shows that both
        // flags take precedence over the filling.
        c->flags |= r.flags;
        int64_t packed = 0;
        EXPECT_EQ(dd_read_block(c, &packed), r.want);
        cap.finish();
        dd_close(c);
        ctx_ = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Write step.

TEST_F(DdRw, WriteCountsRecordsAndFeedsTheDigestOnce) {
    fault_cfg& f = faults()["out"];
    f.size = 1 << 20;
    // The first write covers 0 to 4095 and misses this range. The second overlaps it and is cut to
    // 2048 bytes, and as just one fault is allowed, its repetition succeeds.
    f.wbad_start = 4096;
    f.wbad_end = 4097;
    f.write_fail_times = 1;
    f.write_short = true;
    write_file(path("in"), random_bytes(100, 8));
    dd_ctx* c = make(path("in"), "faultdev://out", 4096, 4096, DD_F_MD5);
    // The test calls dd_pwrite directly, so it has to start the digest itself.
    pl_md5_init(&c->md5);
    StderrCapture cap;
    ASSERT_EQ(dd_reopen_in_out(c), 0);
    const auto data = random_bytes(8192, 9);
    EXPECT_EQ(dd_pwrite(c, data.data(), 4096, 0), 0);
    EXPECT_EQ(dd_pwrite(c, data.data() + 4096, 4096, 0), -4);  // cut short
    EXPECT_EQ(dd_pwrite(c, data.data() + 4096, 4096, 0), 0);   // the same block again
    EXPECT_EQ(dd_pwrite(c, data.data(), 100, 0), 0);
    const std::string err = cap.finish();
    EXPECT_NE(err.find("len=4096 rlen=2048 len!=rlen error"), std::string::npos) << err;
    EXPECT_EQ(c->out_full, 2);
    EXPECT_EQ(c->out_part, 1);
    // Just the three successful writes count: 4096 + 4096 + 100 = 8292. The short write leaves
    // out_off at 4096, so the repeated block lands at the place it was meant for. The 100-byte
    // write is below obs and counts as a partial record.
    EXPECT_EQ(c->bytes, 8292);
    EXPECT_EQ(c->out_off, 8292);
    pl_md5_ctx want;
    pl_md5_init(&want);
    // The block that was cut short appears once in the expected digest, so bytes of a failed
    // attempt must not have been fed to the engine's digest.
    pl_md5_update(&want, data.data(), 8192);
    pl_md5_update(&want, data.data(), 100);
    uint8_t a[16], b[16];
    pl_md5_final(&want, a);
    pl_md5_final(&c->md5, b);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
}

// ---------------------------------------------------------------------------------------------
// The worker: retries continue at the exact offsets, with and without re-blocking.

TEST_F(DdRw, RetriesContinueAtTheExactOffsets) {
    // 65536 is not a multiple of 24576, so in the re-blocking rows a fault can strike while part
    // of an input block is already written and the rest is still buffered. The 1000000-byte input
    // also ends with a partial block for both sizes.
    struct row {
        const char* name;
        int64_t ibs, obs;
        bool read_fault;   // else a write fault
        bool write_short;  // a short write instead of a failed one
    } rows[] = {
        {"read_fault_plain", 65536, 65536, true, false},
        {"read_fault_reblock", 65536, 24576, true, false},
        {"write_fault_plain", 65536, 65536, false, false},
        {"write_fault_reblock", 65536, 24576, false, false},
        {"short_write_reblock", 65536, 24576, false, true},
        {"write_fault_reblock_up", 24576, 65536, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        faults().clear();
        fault_cfg& in = faults()["in"];
        in.size = 1000000;
        fault_cfg& out = faults()["out"];
        out.size = 1 << 20;
        if (r.read_fault) {
            in.bad_start = 300000;
            in.bad_end = 300001;
            in.read_status = -52;
            in.read_fail_times = 2;
        } else {
            out.wbad_start = 500000;
            out.wbad_end = 500001;
            out.write_fail_times = 2;
            out.write_short = r.write_short;
        }
        dd_ctx* c = make("faultdev://in", "faultdev://out", r.ibs, r.obs);
        StderrCapture cap;
        EXPECT_EQ(dd_work_thread(c), 0);
        cap.finish();
        EXPECT_EQ(c->bytes, 1000000);
        // The first open plus one reopen for each of the two faults. The input is reopened after a
        // write fault as well.
        EXPECT_EQ(in.opens, 3);
        for (int64_t i = 0; i < 1000000; ++i) {
            ASSERT_EQ(out.image[static_cast<size_t>(i)], byte_at(i)) << i;
            // A failed write writes nothing; a short one writes its first half twice.
            if (!r.write_short) {
                ASSERT_EQ(out.written[static_cast<size_t>(i)], 1) << i;
            }
        }
        // The output disk is larger than the input, so a nonzero count here would mean that the
        // copy ran past the last input byte.
        EXPECT_EQ(out.written[1000000], 0);
        EXPECT_EQ(out.write_done, 1);
        dd_close(c);
        ctx_ = nullptr;
    }
}

TEST_F(DdRw, RetryByCountGivesUpAfterCountPlusOne) {
    fault_cfg& in = faults()["in"];
    in.size = 1000000;
    // The fault lies in the fifth block, so four blocks are written first; a failure with nothing
    // written would not be retried at all. read_fail_times keeps its default of -1, so the fault
    // never goes away.
    in.bad_start = 300000;
    in.bad_end = 300001;
    in.read_status = -52;
    faults()["out"].size = 1 << 20;
    dd_ctx* c = make("faultdev://in", "faultdev://out", 65536, 65536);
    c->retry_count = 2;
    StderrCapture cap;
    EXPECT_EQ(dd_work_thread(c), -3);
    cap.finish();
    EXPECT_EQ(in.read_faults, 4);  // the failure and three retries
}

TEST_F(DdRw, FailureBeforeAnythingWasWrittenIsNotRetried) {
    fault_cfg& in = faults()["in"];
    in.size = 1000000;
    // The first block already fails, so the job ends with no byte written. One counted fault
    // proves that the input was not read a second time.
    in.bad_start = 0;
    in.bad_end = 1;
    in.read_status = -52;
    faults()["out"].size = 1 << 20;
    dd_ctx* c = make("faultdev://in", "faultdev://out", 65536, 65536);
    StderrCapture cap;
    EXPECT_EQ(dd_work_thread(c), -3);
    cap.finish();
    EXPECT_EQ(in.read_faults, 1);
}

// Finishing the output is part of the job: a failed completion notice or a failed close of
// the output is a write failure (-4) and is not retried; a device that has nothing to finish
// (-37) is no failure.
TEST_F(DdRw, FinishingTheOutputFailsTheJob) {
    struct row {
        const char* name;
        int32_t write_done_status;
        int close_result;
        int32_t want;
    } rows[] = {
        {"write_done_fails", -250, 0, -4},
        {"close_fails", 0, -250, -4},
        {"nothing_to_finish", -37, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        faults().clear();
        faults()["in"].size = 300000;
        fault_cfg& out = faults()["out"];
        out.size = 1 << 20;
        out.write_done_status = r.write_done_status;
        out.close_result = r.close_result;
        dd_ctx* c = make("faultdev://in", "faultdev://out", 65536, 65536);
        StderrCapture cap;
        EXPECT_EQ(dd_work_thread(c), r.want);
        const std::string err = cap.finish();
        EXPECT_EQ(out.opens, 1);  // never retried
        EXPECT_EQ(c->bytes, 300000);
        // Compared with -250 and not with 0, because the -37 row also has a nonzero status but
        // must print no message.
        const bool done_fails = r.write_done_status == -250, close_fails = r.close_result != 0;
        // Comparing two truth values checks both directions: the message must appear when the step
        // fails and must be absent when it does not.
        EXPECT_EQ(err.find("write done [faultdev://host/]") != std::string::npos, done_fails) << err;
        EXPECT_EQ(err.find("close file faultdev://host/ error") != std::string::npos, close_fails) << err;
        dd_close(c);
        ctx_ = nullptr;
    }
}

// The first open of a resumed output is tried once more after a failure, never with truncation.
TEST_F(DdRw, ResumeOpenRetryNeverTruncates) {
    faults()["in"].size = 2 << 20;
    fault_cfg& out = faults()["out"];
    // The disk starts with 1 MiB of contents, which is what a resumed copy takes as already done.
    out.size = 1 << 20;
    out.open_fail_times = 1;
    dd_ctx* c = make("faultdev://in", "faultdev://out", 65536, 65536, DD_F_RESUME);
    StderrCapture cap;
    ASSERT_EQ(dd_reopen_in_out(c), 0);
    cap.finish();
    EXPECT_EQ(out.opens, 2);
    // last_oflag belongs to the second attempt, the one that succeeded after the refused open.
    EXPECT_EQ(out.last_oflag & BD_O_TRUNC, 0);
    EXPECT_NE(out.last_oflag & BD_O_APPEND, 0);  // the contents stay
    EXPECT_EQ(c->in_off, 1 << 20);
    EXPECT_EQ(c->out_off, 1 << 20);
}

TEST_F(DdRw, SyncPaddingCountsOnlyRealBytes) {
    faults()["in"].size = 1000000;
    fault_cfg& out = faults()["out"];
    // 2 MiB leaves room for the padded last block, so the totals are not clipped.
    out.size = 1 << 21;
    dd_ctx* c = make("faultdev://in", "faultdev://out", 65536, 65536, DD_F_SYNC);
    StderrCapture cap;
    EXPECT_EQ(dd_work_thread(c), 0);
    cap.finish();
    // 1000000 bytes need 15.26 blocks, so 16 are written, or 1048576 bytes with 48576 of padding.
    // bytes includes the padding, while in_off stops at the real end of the input.
    const int64_t padded = 16 * 65536;
    EXPECT_EQ(c->bytes, padded);
    EXPECT_EQ(c->pad_bytes, padded - 1000000);
    EXPECT_EQ(c->in_off, 1000000);
    EXPECT_EQ(out.write_done, 1);
    // Unwritten bytes of the disk hold the byte_at pattern, so zeros here show that the padding
    // was really written.
    for (int64_t i = 1000000; i < padded; ++i) ASSERT_EQ(out.image[static_cast<size_t>(i)], 0) << i;
}

// ---------------------------------------------------------------------------------------------
// Summary and progress.

TEST_F(DdRw, SummaryShowsBadBytesAndShortCopies) {
    // Nothing is opened; the counters are set by hand, because the summary is printed from the
    // context alone.
    dd_ctx* c = make(path("in"), path("out"), 65536, 65536);
    c->flags &= ~DD_F_NONE;
    c->in_full = 4;
    c->in_part = 1;
    c->out_full = 4;
    c->out_part = 1;
    c->bytes = 300000;
    c->need_bytes = 400000;
    c->bad_bytes = 4096;
    StderrCapture cap;
    dd_print_summary(c, 0);
    std::string err = cap.finish();
    EXPECT_NE(err.find("4+1 records in\n4+1 records out\n"), std::string::npos) << err;
    // 400000 bytes needed less 300000 copied leaves the 100000 shown here.
    EXPECT_NE(err.find("need_bytes=100000 error: Unread completed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("300000 bytes (293.0K) copied, bad_bytes: 4096 (4.0K), ["), std::string::npos) << err;

    // The interim summary of SIGUSR1 never reports a running copy as short.
    StderrCapture cap2;
    dd_print_summary(c, 1);
    err = cap2.finish();
    EXPECT_EQ(err.find("Unread completed"), std::string::npos) << err;
    EXPECT_NE(err.find("records in"), std::string::npos) << err;

    // A failure before anything was written prints nothing; no data (-7) still does.
    c->bytes = 0;
    StderrCapture cap3;
    dd_print_summary(c, -3);
    EXPECT_EQ(cap3.finish(), "");
    StderrCapture cap4;
    dd_print_summary(c, -7);
    EXPECT_NE(cap4.finish().find("0 bytes (0) copied"), std::string::npos);
}

// The cool-down rests once the work period is over, showing the seconds left; a stop ends the
// rest at once.
TEST_F(DdRw, CoolDownRestsAndShowsTheSecondsLeft) {
    dd_ctx* c = make(path("in"), path("out"), 65536, 65536);
    c->cool_work_ms = 100;
    c->cool_rest_ms = 1500;
    c->cool_start_ms = os_get_mono_ms();
    EXPECT_EQ(dd_cool_down(c), 0);  // still in the work period: no rest
    // Moving the start back 200 ms puts the context past its 100 ms work period without waiting
    // for it.
    c->cool_start_ms -= 200;
    c->progress_ms = 1;  // a progress line was shown before
    StderrCapture cap;
    const int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(dd_cool_down(c), 0);
    const int64_t rested = os_get_mono_ms() - t0;
    const std::string err = cap.finish();
    EXPECT_GE(rested, 1500);
    // 1500 ms of rest appears as whole seconds, hence 1S.
    EXPECT_NE(err.find("0 bytes (0), SLEEP 1S"), std::string::npos) << err;
    EXPECT_GE(c->cool_start_ms, t0 + 1500);  // a new work period starts
    // Makes a rest due again, so that the following call meets the stop flag at a point where it
    // would otherwise sleep.
    c->cool_start_ms -= 200;
    c->flags |= DD_F_STOP;
    EXPECT_EQ(dd_cool_down(c), -8);
}

TEST_F(DdRw, ProgressLineIsPaddedOverALongerOne) {
    dd_ctx* c = make(path("in"), path("out"), 65536, 65536);
    c->flags &= ~DD_F_NONE;
    StderrCapture cap;
    dd_print_progress(c, -1, -1, -1);  // the first call only records the time
    // Makes the last line look two seconds old, so the next call prints at once and the test does
    // not have to wait.
    c->progress_ms -= 2000;
    c->bytes = 123456789;
    dd_print_progress(c, -1, 123456789, -1);
    c->progress_ms -= 2000;
    c->bytes = 5;
    dd_print_progress(c, -1, -1, 7);
    const std::string err = cap.finish();
    // 123456789 / 1048576 is 117.74, shown as 117.7M. Arguments passed as -1 leave their part out
    // of the line.
    const std::string first = "\r123456789 bytes (117.7M), bad_sector_offset=123456789";
    const std::string second = "\r5 bytes (5), SLEEP 7S";
    ASSERT_EQ(err.substr(0, first.size()), first) << err;
    const std::string rest = err.substr(first.size());
    ASSERT_EQ(rest.substr(0, second.size()), second) << rest;
    // The carriage return moves back to the line start but erases nothing, so a shorter line has
    // to cover the tail of the longer one with blanks.
    EXPECT_EQ(rest.size(), first.size());  // blanks up to the previous length
    EXPECT_EQ(rest.find_first_not_of(' ', second.size()), std::string::npos);
    EXPECT_EQ(c->progress_shown, 1);
}

}  // namespace
