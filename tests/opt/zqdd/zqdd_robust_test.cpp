// End-to-end checks of the real binary under bad input and hostile conditions: refused values,
// closed standard descriptors, devices that keep failing, damaged images and failed outputs.
// Each case pins the exit status, the message and the state of the output afterwards.
#include <sys/file.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "zqdd_copy_run.h"

using namespace zqdd_test;

namespace {

constexpr size_t k_in_size = 100000;

class Robust : public CopyTest {
protected:
    void SetUp() override {
        CopyTest::SetUp();
        data_ = make_data(k_in_size, 7);
        spit(path("in"), data_);
        old_ = make_data(5000, 9);
    }

    run_result sh_env(const std::string& cmd, std::vector<std::pair<std::string, std::string>> env,
                      int timeout_s = 60) {
        run_spec s;
        s.args = {"-c", cmd};
        s.env = std::move(env);
        s.timeout_s = timeout_s;
        return proc("/bin/sh", s, dir_).wait();
    }

    // A copy of src into a zqz image slowed down by the shim (delay_ms per input read), returned
    // once the image holds at least min_size bytes.
    std::unique_ptr<proc> slow_zqz_copy(const std::string& src, const std::string& img, const char* delay_ms,
                                        off_t min_size) {
        run_spec s;
        s.args = {"if=" + src, "of=" + img, "bs=64k"};
        s.env = fault_env({{"ZQ_FAULT_PATH", src}, {"ZQ_FAULT_DELAY_MS", delay_ms}, {"ZQ_FAULT_END", "0"}});
        auto p = std::make_unique<proc>(zqdd_bin(), s, dir_);
        struct stat st {};
        for (int i = 0; i < 400 && (stat(img.c_str(), &st) != 0 || st.st_size < min_size); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(st.st_size, min_size) << "the copy did not get going";
        return p;
    }

    std::string data_;
    std::string old_;  // what an output holds before a refused run
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Values that do not parse whole, or do not fit their field, end with 1 and one line naming
// the keyword and the value, before any device is opened: the output keeps its bytes.
TEST_F(Robust, RefusedValuesLeaveTheOutputUntouched) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"count_letters", {"count=abc"}, "count=abc error: not a number"},
        {"count_negative", {"count=-1"}, "count=-1 error"},
        {"count_too_large", {"count=99999999999999999999999"}, "count=99999999999999999999999 error: out of range"},
        {"skip_negative", {"skip=-1"}, "skip=-1 error"},
        {"seek_negative", {"seek=-1"}, "seek=-1 error"},
        {"skip_unknown_unit", {"skip=1E"}, "skip=1E error: unknown unit suffix"},
        {"bs_past_32_bits", {"bs=4294968320", "count=1"}, "bs=4294968320 error: out of range"},
        {"bs_5G", {"bs=5G"}, "bs=5G error: out of range"},
        {"ibs_past_32_bits", {"ibs=4294967297"}, "ibs=4294967297 error: out of range"},
        {"clear_mode_not_hex", {"clear_mode=zz"}, "clear_mode=zz error"},
        {"conv_swab", {"conv=swab"}, "conv=swab error: swab"},
        {"conv_word_named_alone", {"conv=foo,sync"}, "error: invalid arg [foo] in [conv]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path("out"), old_);
        std::vector<std::string> args{"if=" + path("in"), "of=" + path("out")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = zqdd(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_FALSE(has(r.err, "chk_assert")) << r.err;
        EXPECT_FALSE(has(r.err, "in_file=")) << "a device was set up: " << r.err;
        EXPECT_EQ(slurp(path("out")), old_);
    }
}

TEST_F(Robust, HugeArgumentIsRefusedWithOneLine) {
    const run_result r = zqdd({"if=" + std::string(100000, 'a'), "of=" + path("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "argument 1 of 100003 bytes error")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A closed standard input or output fails at once like GNU dd, and never swallows signals.
TEST_F(Robust, ClosedStandardDescriptorsFailClearly) {
    const std::string z = zqdd_bin();
    const struct {
        const char* name;
        std::string cmd;
    } cases[] = {
        {"closed_stdin", "exec '" + z + "' of='" + path("out") + "' <&-"},
        {"closed_stdout", "exec '" + z + "' if='" + path("in") + "' >&-"},
        {"closed_stdin_hash", "exec '" + z + "' hash_mode=md5 <&-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        const run_result r = sh(c.cmd, 10);
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_NE(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "Bad file descriptor")) << r.err;
    }
}

// /dev/null is an empty input, as in GNU dd.
TEST_F(Robust, DevNullReadsAsEmpty) {
    spit(path("out"), old_);
    run_result r = zqdd({"if=/dev/null", "of=" + path("out")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("out")), "");
    r = zqdd({"if=/dev/null", "hash_mode=md5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "MD5: d41d8cd98f00b204e9800998ecf8427e")) << r.out << r.err;
    EXPECT_FALSE(has(r.err, "chk_assert")) << r.err;
}

// A read that fails with EINTR forever is ended by SIGTERM with 8 within a second.
TEST_F(Robust, EndlessEintrEndsOnSigterm) {
    for (const char* sig : {"TERM", "INT"}) {
        SCOPED_TRACE(sig);
        run_spec s;
        s.args = {"if=" + path("in"), "of=" + path("out"), "bs=4096"};
        s.env = fault_env({{"ZQ_FAULT_PATH", path("in")}, {"ZQ_FAULT_ERRNO", "EINTR"}, {"ZQ_FAULT_START", "8192"}});
        s.timeout_s = 20;
        proc p(zqdd_bin(), s, dir_);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const auto t0 = std::chrono::steady_clock::now();
        kill(p.pid(), std::string(sig) == "TERM" ? SIGTERM : SIGINT);
        const run_result r = p.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_EQ(r.code, 8) << r.err;
        EXPECT_LT(r.err.size(), 8192u) << "messages repeated per attempt";
    }
}

// A damaged image is a read failure (3) with the image's own message, at once (no retry), and
// never a bad sector filled with zeros; hashing it fails the same way.
TEST_F(Robust, DamagedImagesAreReadFailuresNotZeroFills) {
    // Compressible data, so the frames are lz4 and a flipped bit does not unpack.
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the fixture\n";
    spit(path("plain"), text);
    ASSERT_EQ(zqdd({"if=" + path("plain"), "of=" + path("img.zqz") + "?pack_type=lz4", "bs=64k"}).code, 0);
    const std::string img = slurp(path("img.zqz"));
    ASSERT_GT(img.size(), 2000u);
    std::string flipped = img;
    for (size_t i = 200; i < 260; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    spit(path("flipped.zqz"), flipped);
    spit(path("cut.zqz"), img.substr(0, img.size() / 2));
    ASSERT_EQ(sh("qemu-img convert -f raw -O vdi '" + path("plain") + "' '" + path("img.vdi") + "'").code, 0);
    const std::string vdi = slurp(path("img.vdi"));
    ASSERT_GT(vdi.size(), 300000u);
    spit(path("cut.vdi"), vdi.substr(0, 200000));  // inside the data of its one block
    const struct {
        const char* name;
        const char* image;
        const char* message;
    } cases[] = {
        {"zqz_flipped_frame", "flipped.zqz", "does not unpack"},
        {"zqz_cut", "cut.zqz", "cut at file offset"},
        {"vdi_cut", "cut.vdi", "VDI"},
    };
    for (const auto& c : cases) {
        for (const char* job : {"copy", "hash"}) {
            SCOPED_TRACE(std::string(c.name) + " " + job);
            std::vector<std::string> args{"if=" + path(c.image)};
            if (std::string(job) == "copy")
                args.push_back("of=" + path("out"));
            else
                args.push_back("hash_mode=sha256");
            const auto t0 = std::chrono::steady_clock::now();
            const run_result r = zqdd(args);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "retried";
            EXPECT_EQ(r.code, 3) << r.err;
            EXPECT_TRUE(has(r.err, c.message)) << r.err;
            EXPECT_FALSE(has(r.err, "bad_bytes")) << r.err;
            EXPECT_FALSE(has(r.out, "SHA256:")) << r.out;
        }
    }
}

// Unreadable sectors keep their fill, but the copy then ends with 3 and says how many bytes.
TEST_F(Robust, FilledSectorsEndWithReadFailureStatus) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* summary;
        int code;
    } cases[] = {
        {"zero_fill", {"bs=4096"}, "copied, bad_bytes: 4096 (4.0K), [", 3},
        {"pattern_fill", {"bs=4096", "conv=bad_read", "bad_skip_sectors=1", "bad_fill_str=XY"},
         "copied, bad_bytes: 512 (512), [", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_spec s;
        s.args = {"if=" + path("in"), "of=" + path("out")};
        s.args.insert(s.args.end(), c.args.begin(), c.args.end());
        s.env = fault_env({{"ZQ_FAULT_PATH", path("in")}, {"ZQ_FAULT_START", "8192"}, {"ZQ_FAULT_END", "8200"}});
        const run_result r = zqdd(s);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.summary)) << r.err;
        EXPECT_EQ(slurp(path("out")).size(), k_in_size);
    }
    // conv=bad_read shows the damage text even when nothing was bad.
    const run_result r = zqdd({"if=" + path("in"), "of=" + path("out"), "conv=bad_read", "bs=4096"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "copied, bad_bytes: 0 (0), [")) << r.err;
}

// A full output fails at once with the ENOSPC text, never retried for a minute.
TEST_F(Robust, FullOutputFailsAtOnce) {
    for (const char* out : {"out", "out.zqz"}) {
        SCOPED_TRACE(out);
        run_spec s;
        s.args = {"if=" + path("in"), "of=" + path(out), "bs=4096"};
        s.env = fault_env({{"ZQ_FAULT_PATH", path(out)}, {"ZQ_FAULT_OP", "write"}, {"ZQ_FAULT_ERRNO", "ENOSPC"},
                           {"ZQ_FAULT_START", "40000"}});
        const auto t0 = std::chrono::steady_clock::now();
        const run_result r = zqdd(s);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "retried";
        EXPECT_NE(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
    }
    // A real full file system, where one can be mounted.
    const std::string mnt = path("mnt");
    mkdir(mnt.c_str(), 0700);
    if (sh("mount -t tmpfs -o size=1m tmpfs '" + mnt + "' 2>/dev/null").code != 0) {
        std::fprintf(stderr, "full-tmpfs case skipped: no tmpfs can be mounted here\n");
        return;
    }
    spit(path("big"), make_data(3 << 20, 3));
    for (const char* out : {"/out", "/out.zqz"}) {
        SCOPED_TRACE(out);
        const auto t0 = std::chrono::steady_clock::now();
        const run_result r = zqdd({"if=" + path("big"), "of=" + mnt + out, "bs=3M"});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "retried";
        EXPECT_NE(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
        EXPECT_FALSE(has(r.err, "Input/output error")) << r.err;
        sh("rm -f '" + mnt + out + "' '" + mnt + out + "_off'");
    }
    sh("umount '" + mnt + "'");
}

// An output takes only a whole 64-digit key and a cipher name; nothing is written otherwise. No
// message or log line, at the most verbose level, ever holds the key text.
TEST_F(Robust, KeysAreCheckedAndNeverShown) {
    spit(path("in512"), make_data(102400, 11));
    const std::string key(32, 'x');
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "c7";
    const std::string probe = hex.substr(0, 12);  // any piece of the key text
    const struct {
        const char* name;
        std::string query;
        bool output;  // the key is on the output
        int code;
        const char* message;
    } cases[] = {
        {"one_byte_key", "?alg=aes&key=ab", true, 1, "needs exactly 64 hexadecimal digits (2 given)"},
        {"62_digits", "?alg=aes&key=" + hex.substr(0, 62), true, 1, "(62 given)"},
        {"128_digits", "?alg=aes&key=" + hex + hex, true, 1, "(128 given)"},
        {"not_hex", "?alg=aes&key=" + hex.substr(0, 62) + "zz", true, 1, "not all hexadecimal"},
        {"key_without_alg", "?key=" + hex, true, 1, "a key is given without alg"},
        {"alg_without_key", "?alg=aes", true, 1, "(0 given)"},
        {"unknown_alg", "?alg=rot13&key=" + hex, true, 1, "Unsupported encryption algorithm"},
        {"input_short_key_is_read", "?alg=aes&key=" + hex.substr(0, 62), false, 0, "not 64: read as its first 32 bytes"},
        {"input_key_without_alg", "?key=" + hex, false, 0, "a key is given without alg"},
        {"input_not_hex", "?alg=aes&key=zz" + hex.substr(2), false, 2, "invalid encryption key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path("out"), old_);
        run_spec s;
        s.args = {"if=" + path("in512") + (c.output ? "" : c.query), "of=" + path("out") + (c.output ? c.query : ""),
                  "level=verb"};
        s.env = {{"ZQ_SH_DBG", "1"}};
        const run_result r = zqdd(s);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_FALSE(has(r.err, probe)) << r.err;
        EXPECT_FALSE(has(r.out, probe));
        if (c.output) {
            EXPECT_EQ(slurp(path("out")), old_);
        }
    }
    // Warnings about how a key is read reach the user at the default console level, once.
    for (const std::string& q : {"?key=" + hex, "?alg=aes&key=" + hex.substr(0, 62)}) {
        SCOPED_TRACE(q);
        const run_result w = zqdd({"if=" + path("in512") + q, "of=" + path("out")});
        EXPECT_EQ(w.code, 0) << w.err;
        const std::string text = q[1] == 'k' ? "a key is given without alg" : "not 64: read as its first 32 bytes";
        EXPECT_EQ(count_of(w.err, text), 1u) << w.err;
    }
    // The stream cipher's key in the environment never shows either.
    run_spec s;
    s.args = {"if=" + path("in512"), "of=" + path("out"), "level=verb"};
    s.env = {{"ZQ_SH_DBG", "1"}, {"ZQ_CRYPT_NAME", "aes"}, {"ZQ_CRYPT_KEY", key}};
    const run_result r = zqdd(s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(has(r.err, key)) << r.err;
    // An encrypted input whose length is not a multiple of 512 is refused at once, not retried.
    const auto t0 = std::chrono::steady_clock::now();
    const run_result a = zqdd({"if=" + path("in") + "?alg=aes&key=" + hex, "of=" + path("out")});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "retried";
    EXPECT_NE(a.code, 0);
    EXPECT_TRUE(has(a.err, "crypt must 512 alignment")) << a.err;
}

// Digest lines and reports lost on a failed standard output fail the job, like sha256sum.
TEST_F(Robust, FailedStandardOutputFailsTheJob) {
    const std::string z = zqdd_bin();
    spit(path("other"), data_.substr(0, 50000) + "x" + data_.substr(50001));
    const struct {
        const char* name;
        std::string cmd;
    } cases[] = {
        {"digest_to_dev_full", "exec '" + z + "' if='" + path("in") + "' hash_mode=sha256 >/dev/full"},
        {"digest_to_closed_stdout", "exec '" + z + "' if='" + path("in") + "' hash_mode=sha256 >&-"},
        {"diff_report_to_dev_full", "exec '" + z + "' if='" + path("in") + "' of='" + path("other") +
                                        "' diff_mode=bin >/dev/full"},
        {"diff_report_to_closed_stdout", "exec '" + z + "' if='" + path("in") + "' of='" + path("other") +
                                             "' diff_mode=bin >&-"},
        {"data_to_dev_full", "exec '" + z + "' if='" + path("in") + "' >/dev/full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = sh(c.cmd, 20);
        EXPECT_NE(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "No space left on device") || has(r.err, "Bad file descriptor")) << r.err;
    }
    // For comparison: the same digest to a working output ends with 0.
    EXPECT_EQ(zqdd({"if=" + path("in"), "hash_mode=sha256"}).code, 0);
}

// count= and skip= are in blocks of the bs the user gave in every job that moves bs_count blocks
// per step; the digest is that of exactly those bytes (head -c | md5sum).
TEST_F(Robust, CountAndSkipAreInTheUsersBlocks) {
    spit(path("big"), make_data(600000, 21));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string oracle;
    } cases[] = {
        {"hash_count", {"hash_mode=md5", "bs=4096", "count=10"}, "head -c 40960"},
        {"hash_count_odd_block", {"hash_mode=md5", "bs=1000", "count=7"}, "head -c 7000"},
        {"hash_skip_count", {"hash_mode=md5", "bs=4096", "skip=3", "count=5"}, "tail -c +12289 | head -c 20480"},
        {"hash_count_past_end", {"hash_mode=md5", "bs=64k", "count=100"}, "cat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"if=" + path("big")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = zqdd(args);
        EXPECT_EQ(r.code, 0) << r.err;
        const run_result o = sh("(" + c.oracle + ") < '" + path("big") + "' | md5sum");
        EXPECT_EQ(r.out, "MD5: " + o.out.substr(0, 32) + "\n") << r.err;
    }
    // A byte count of count=3 blocks counts 3 * bs bytes.
    const run_result b = zqdd({"if=" + path("big"), "bcount_mode=u8", "bs=1000", "count=3"});
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_TRUE(has(b.err, "3000 bytes")) << b.err;
    // A wipe of count=2 blocks of 4 KiB touches exactly 8 KiB.
    spit(path("wipe"), data_);
    const run_result w = zqdd({"of=" + path("wipe"), "clear_mode=ff", "bs=4096", "count=2"});
    EXPECT_EQ(w.code, 0) << w.err;
    EXPECT_EQ(slurp(path("wipe")), std::string(8192, '\xff') + data_.substr(8192));
}

// A zqz copy killed with SIGKILL keeps the frames it wrote: a reader says the image is
// unfinished (never empty with 0), and conv=resume goes on from the last whole frame to an
// exact image.
TEST_F(Robust, KilledZqzCopyResumesFromItsFrames) {
    const std::string src = make_data(3000000, 31);
    spit(path("src"), src);
    const std::string img = path("k.zqz");
    // Killed once several frames are on disk.
    auto p = slow_zqz_copy(path("src"), img, "40", 400000);
    kill(p->pid(), SIGKILL);
    const run_result k = p->wait();
    ASSERT_EQ(k.sig, SIGKILL);
    struct stat st {};
    stat(img.c_str(), &st);
    const int64_t kept = st.st_size;

    const run_result h = zqdd({"if=" + img, "hash_mode=sha256"});
    EXPECT_NE(h.code, 0) << h.err;
    EXPECT_TRUE(has(h.err, "the image is unfinished")) << h.err;
    EXPECT_FALSE(has(h.out, "SHA256:")) << h.out;

    const run_result r = zqdd({"if=" + path("src"), "of=" + img, "bs=64k", "conv=resume"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The resumed copy moved only what the killed one had not stored.
    const std::string moved = r.err.substr(0, r.err.find(" bytes ("));
    const int64_t n = std::stoll(moved.substr(moved.find_last_of('\n') + 1));
    EXPECT_LT(n, static_cast<int64_t>(src.size()) - kept / 2) << r.err;
    EXPECT_EQ(zqdd({"if=" + img, "of=" + path("back")}).code, 0);
    EXPECT_EQ(sh("cmp '" + path("back") + "' '" + path("src") + "'").code, 0);
}

// A second writer of a zqz image is refused at open; the first one's image stays exact.
TEST_F(Robust, SecondZqzWriterIsRefused) {
    const std::string src = make_data(1500000, 32);
    spit(path("src"), src);
    spit(path("other"), make_data(1500000, 33));
    const std::string img = path("w.zqz");
    auto first = slow_zqz_copy(path("src"), img, "30", 100000);
    for (const char* conv : {"conv=notrunc", "conv=resume"}) {
        SCOPED_TRACE(conv);
        const run_result second = zqdd({"if=" + path("other"), "of=" + img, "bs=64k", conv});
        EXPECT_NE(second.code, 0) << second.err;
        EXPECT_TRUE(has(second.err, "the image is being written by another process")) << second.err;
    }
    const run_result second = zqdd({"if=" + path("other"), "of=" + img, "bs=64k"});
    EXPECT_NE(second.code, 0) << second.err;
    const run_result r = first->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(zqdd({"if=" + img, "of=" + path("back")}).code, 0);
    EXPECT_EQ(sh("cmp '" + path("back") + "' '" + path("src") + "'").code, 0);
}

// A device that fails the same way on every retry gets one line and a count.
TEST_F(Robust, RepeatedFailureIsOneLineWithACount) {
    run_spec s;
    s.args = {"if=" + path("in"), "of=" + path("out"), "bs=4096", "retry_open=3", "retry_delay_seconds=1"};
    s.env = fault_env({{"ZQ_FAULT_PATH", path("in")}, {"ZQ_FAULT_ERRNO", "EAGAIN"}, {"ZQ_FAULT_START", "8192"},
                       {"ZQ_FAULT_END", "8193"}, {"ZQ_FAULT_TIMES", "3"}});
    const run_result r = zqdd(s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("out")), data_);
    const std::string line = "read [" + path("in") + "] offset=8192 bs=4096";
    EXPECT_EQ(count_of(r.err, line), 1u) << r.err;
    EXPECT_TRUE(has(r.err, "(the line above came 2 more times)")) << r.err;
}

// The install rule puts the program in the prefix's bin, and the installed copy runs.
TEST_F(Robust, InstallPutsTheProgramInBin) {
    const std::string prefix = path("prefix");
    const run_result r = sh("cmake --install '" + std::string(ZQ_BIN_DIR) + "' --prefix '" + prefix + "'");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const run_result v = sh("'" + prefix + "/bin/zqdd' -v");
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out, "1.7.7.0\n");
}

// A copy into a smaller fixed-size output writes what fits and fails, also from a pipe.
TEST_F(Robust, SmallerFixedOutputFails) {
    const std::string z = zqdd_bin();
    const struct {
        const char* name;
        std::string cmd;
        const char* message;
    } cases[] = {
        {"file", "exec '" + z + "' if='" + path("in") + "' of='dev://umem_disk/?size=64k'", "34464 bytes did not fit"},
        {"pipe", "cat '" + path("in") + "' | '" + z + "' of='dev://umem_disk/?size=64k' bs=16k",
         "at least 16384 bytes did not fit"},
        {"pipe_that_fits", "head -c 65536 '" + path("in") + "' | '" + z + "' of='dev://umem_disk/?size=64k' bs=16k",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = sh(c.cmd, 20);
        if (c.message == nullptr) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_FALSE(has(r.err, "did not fit")) << r.err;
        } else {
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_TRUE(has(r.err, "No space left on device, " + std::string(c.message))) << r.err;
            EXPECT_TRUE(has(r.err, "65536 bytes (64.0K) copied")) << r.err;
        }
    }
}

}  // namespace
