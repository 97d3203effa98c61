// Continuing images: after a clean close, after a crash (simulated by copying the files while
// a writer runs, and by killing a writer process), and after a complete copy with a trailer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/zqtest.h"
#include "zqz_test_util.h"

using namespace zqztest;

namespace {

constexpr uint32_t k_bl = 2048;

class ZqzResume : public ::testing::Test {
protected:
    zqtest::LogCapture cap;
    TempDir d;
    std::string path = d / "r.zqz";
    std::vector<uint8_t> src = data(k_bl * 64 + 700, 21);

    // A new image with a small index interval (an entry every 4 blocks) holding blocks [0, n).
    void start(size_t nblocks) {
        Header h;
        h.block_len = k_bl;
        h.off_blksize = 4 * k_bl;
        write_file(path, encode_header(h));
        Image im(path, k_append);
        ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
        append(im.h, 0, nblocks);
    }
    void append(zqz_file* h, size_t from, size_t to) {
        for (size_t k = from; k < to; k++) {
            size_t off = k * k_bl;
            if (off >= src.size()) break;
            size_t n = std::min<size_t>(k_bl, src.size() - off);
            ASSERT_EQ(zqz_pwrite(h, -1, &src[off], n), static_cast<int64_t>(n)) << k << " " << errp2str(h->err);
        }
    }
    // Continues at the image's length to the end of src, completes and checks the result.
    void finish_and_check(const std::string& p) {
        {
            Image im(p, k_append);
            ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
            ASSERT_EQ(zqz_size(im.h) % k_bl, 0);
            ASSERT_EQ(zqz_set_offset(im.h, zqz_size(im.h)), 0);
            append(im.h, static_cast<size_t>(zqz_size(im.h)) / k_bl, src.size() / k_bl + 1);
            if (HasFatalFailure()) return;
            ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0) << errp2str(&im.e);
        }
        auto b = read_file(p);
        Parsed ps = parse(b);
        ASSERT_TRUE(ps.ok);
        EXPECT_EQ(ps.file_len, static_cast<int64_t>(src.size()));
        EXPECT_EQ(ps.trailer, expected_index(ps));
        EXPECT_EQ(static_cast<uint64_t>(ps.off_cache), ps.frames_end);
        EXPECT_FALSE(exists(p + "_off"));
        Image r(p, k_rd);
        ASSERT_NE(r.h, nullptr) << errp2str(&r.e);
        EXPECT_EQ(read_all(r.h, 5000), src);
    }
};

TEST_F(ZqzResume, AfterCleanClose) {
    start(10);
    Parsed p = parse(read_file(path));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.file_len, 10 * k_bl);
    // The side file survives the close with the entries so far.
    p.file_len = 10 * k_bl;
    EXPECT_EQ(side_file_entries(read_file(path + "_off"), false), expected_index(p));
    finish_and_check(path);
}

// A writer that ends without closing leaves header file_len behind its last frames (and maybe
// a partial frame and a torn side-file entry): continuing takes over every whole frame past
// file_len and cuts only the torn one.
TEST_F(ZqzResume, AfterCrashRecoversTheWholeFrames) {
    struct Case {
        const char* name;
        size_t cut_image;  // bytes to drop from the end of the copied image
        size_t cut_side;   // bytes to drop from the end of the copied side file
        size_t blocks;     // blocks the continued image holds
    } cases[] = {{"whole_frames", 0, 0, 27}, {"partial_frame", 7, 0, 26}, {"torn_side_entry", 3, 5, 26}};
    start(10);
    Image im(path, k_append);
    ASSERT_NE(im.h, nullptr);
    append(im.h, 10, 27);  // header still says 10 blocks
    for (auto& c : cases) {
        std::string p = d / (std::string(c.name) + ".zqz");
        auto img = read_file(path);
        auto side = read_file(path + "_off");
        img.resize(img.size() - c.cut_image);
        side.resize(side.size() - c.cut_side);
        write_file(p, img);
        write_file(p + "_off", side);
        {
            Image w(p, k_append);
            ASSERT_NE(w.h, nullptr) << c.name << " " << errp2str(&w.e);
            EXPECT_EQ(zqz_size(w.h), static_cast<int64_t>(c.blocks * k_bl));
            auto now = read_file(p);
            Parsed ps = parse(now);
            ASSERT_TRUE(ps.ok);
            EXPECT_EQ(ps.file_len, c.blocks * k_bl) << c.name;  // the header says so at once
            EXPECT_EQ(ps.frames_end, now.size()) << c.name;    // a torn frame is gone
            EXPECT_EQ(side_file_entries(read_file(p + "_off"), false), expected_index(ps)) << c.name;
        }
        finish_and_check(p);
    }
}

// A real crash: a child process writes, closes cleanly once, writes on and is killed.
TEST_F(ZqzResume, AfterKilledWriter) {
    Header h;
    h.block_len = k_bl;
    h.off_blksize = 4 * k_bl;
    write_file(path, encode_header(h));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        errp e{};
        zqz_file* w = zqz_open(path.c_str(), k_append, &e);
        if (w == nullptr) _exit(2);
        for (size_t k = 0; k < 20; k++)
            if (zqz_pwrite(w, -1, &src[k * k_bl], k_bl) != k_bl) _exit(3);
        zqz_close(w);
        w = zqz_open(path.c_str(), k_append, &e);
        if (w == nullptr) _exit(4);
        for (size_t k = 20; k < 45; k++)
            if (zqz_pwrite(w, -1, &src[k * k_bl], k_bl) != k_bl) _exit(5);
        kill(getpid(), SIGKILL);
        _exit(6);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "child exit " << WEXITSTATUS(st);
    EXPECT_EQ(parse(read_file(path)).file_len, 20 * k_bl);
    finish_and_check(path);
}

// A complete image (trailer written) continued with the append flag: the trailer goes, offset
// 40 is cleared, the side file starts with the trailer's list; the finished copy gets a new
// trailer covering everything.
TEST_F(ZqzResume, AppendToCompleteImage) {
    start(24);
    {
        Image im(path, k_append);
        ASSERT_NE(im.h, nullptr);
        ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    }
    auto b = read_file(path);
    Parsed before = parse(b);
    ASSERT_TRUE(before.ok);
    ASSERT_NE(before.off_cache, 0);
    ASSERT_FALSE(before.trailer.empty());
    {
        Image im(path, k_append);
        ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
        auto now = read_file(path);
        EXPECT_EQ(now.size(), static_cast<size_t>(before.off_cache));
        EXPECT_EQ(get(now, 40, 8, false), 0u);
        EXPECT_EQ(side_file_entries(read_file(path + "_off"), false), before.trailer);
    }
    finish_and_check(path);
}

// The trailer was written but the header not yet pointed at it (a crash in write-done).
TEST_F(ZqzResume, TrailerNotYetInHeader) {
    start(24);
    {
        Image im(path, k_append);
        ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    }
    auto b = read_file(path);
    put(b, 40, 0, 8, false);
    write_file(path, b);
    finish_and_check(path);
}

// Side-file entries that do not describe this image's frames are not trusted: the index is
// rebuilt from the frames themselves.
TEST_F(ZqzResume, WrongSideFileEntriesAreRebuilt) {
    start(30);
    auto side = read_file(path + "_off");
    ASSERT_GE(side.size(), 16u + 16);
    put(side, 16 + 8, get(side, 16 + 8, 8, false) + 4, 8, false);  // second entry off by 4
    write_file(path + "_off", side);
    {
        Image im(path, k_append);
        ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
        Parsed ps = parse(read_file(path));
        EXPECT_EQ(side_file_entries(read_file(path + "_off"), false), expected_index(ps));
    }
    finish_and_check(path);
}

// Without the append flag the side file is made again, and still complete.
TEST_F(ZqzResume, WithoutAppendFlagSideFileIsRebuilt) {
    start(30);
    std::filesystem::remove(path + "_off");
    {
        Image im(path, OS_FILE_WRONLY);
        ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
        EXPECT_EQ(im.h->oflag & (OS_FILE_RDWR | OS_FILE_WRONLY | OS_FILE_APPEND), OS_FILE_RDWR);
        Parsed ps = parse(read_file(path));
        EXPECT_EQ(side_file_entries(read_file(path + "_off"), false), expected_index(ps));
    }
    finish_and_check(path);
}

// A header that claims more data than the frames hold is refused for writing, and the file is
// left alone.
TEST_F(ZqzResume, FileLenBeyondFramesIsRefused) {
    start(10);
    auto b = read_file(path);
    put(b, 24, 12 * k_bl, 8, false);
    write_file(path, b);
    Image im(path, k_append);
    EXPECT_EQ(im.h, nullptr);
    EXPECT_EQ(im.e.code, -147);
    EXPECT_EQ(read_file(path), b);
}

// A finished image opened for writing gets no side file and refuses writes; write-done with
// the side file of its writing run still writes the trailer.
TEST_F(ZqzResume, FinishedImageOpenedForWriting) {
    start(100);  // src ends in a short block
    ASSERT_TRUE(exists(path + "_off"));
    Image im(path, k_append);
    ASSERT_NE(im.h, nullptr);
    EXPECT_EQ(zqz_get_kind(im.h), ZQZ_KIND_FINISHED);
    EXPECT_EQ(im.h->woff_open, 0);
    uint8_t x[8] = {};
    EXPECT_EQ(zqz_pwrite(im.h, -1, x, 8), -1);
    EXPECT_EQ(im.e.code, -113);
    ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    im.close();
    Parsed ps = parse(read_file(path));
    ASSERT_TRUE(ps.ok);
    EXPECT_EQ(ps.trailer, expected_index(ps));
    Image r(path, k_rd);
    EXPECT_EQ(read_all(r.h, 4096), src);
}

}  // namespace
