// End-to-end copies with the zqdd binary: a table of copies checked against GNU dd on the same
// inputs, standard streams and FIFOs, resume, RAM disks, /dev/full, digests of the data written
// and exit statuses.
#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

// md5sum's digest of a file.
std::string md5_of(const std::string& path) {
    // The single quotes let the path hold spaces, but a single quote inside it would end the shell
    // word early.
    FILE* p = popen(("md5sum '" + path + "'").c_str(), "r");
    char buf[64] = {0};
    // A limit of 33 reads at most 32 characters plus the terminator, so the file name md5sum
    // prints after the digest is left out. If popen fails or md5sum prints nothing, the result is
    // an empty string, not an error.
    if (p == nullptr || std::fgets(buf, 33, p) == nullptr) buf[0] = 0;
    if (p != nullptr) pclose(p);
    return std::string(buf, strnlen(buf, 32));
}

// One row of the comparison table. An empty gnu_args means that GNU dd gets the same args as zqdd.
struct copy_case {
    const char* name;
    size_t in_size;
    std::vector<std::string> args;      // zqdd's, without if= and of=
    std::vector<std::string> gnu_args;  // GNU dd's when they differ
    size_t old_out;                     // size of an existing output, 0 = none
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

class CopyTable : public CopyTest, public ::testing::WithParamInterface<copy_case> {};

TEST_P(CopyTable, MatchesGnuDd) {
    const copy_case& c = GetParam();
    const std::string in = path("in"), ours = path("ours"), theirs = path("theirs");
    spit(in, make_data(c.in_size, 11));
    if (c.old_out != 0) {
        // Both outputs start from the same old bytes, so the comparison also covers what a copy
        // keeps or cuts around its own data.
        const std::string old = make_data(c.old_out, 12);
        spit(ours, old);
        spit(theirs, old);
    }
    run_spec z;
    z.args = c.args;
    z.args.push_back("if=" + in);
    z.args.push_back("of=" + ours);
    run_spec g;
    // gnu_args replaces args as a whole, so a row that uses it must repeat shared options, as the
    // offset row does with bs=64k.
    g.args = c.gnu_args.empty() ? c.args : c.gnu_args;
    g.args.push_back("if=" + in);
    g.args.push_back("of=" + theirs);
    const run_result rz = zqdd(z);
    const run_result rg = dd(g);
    // Equal statuses alone would accept a row on which both programs fail; with the next check,
    // only copies that succeed on both sides can stand in the table.
    EXPECT_EQ(rz.code, rg.code) << rz.err << "\n---\n" << rg.err;
    EXPECT_EQ(rz.code, 0) << rz.err;
    const std::string a = slurp(ours), b = slurp(theirs);
    // The sizes are compared on their own because a mismatch then prints two numbers, while the
    // contents go through a plain true/false check that keeps megabytes of data out of the log.
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "output differs from GNU dd's";
    EXPECT_EQ(records(rz.err), records(rg.err)) << rz.err;
    EXPECT_FALSE(has(rz.err, "bad_bytes")) << rz.err;
    EXPECT_FALSE(has(rz.err, "error")) << rz.err;
}

// Some rows in numbers: sync_pads_the_last_block turns 5000000 bytes into 5 blocks of 1048576,
// 5242880 bytes. skip_past_end skips 9 such blocks of an input that has less than 5, and must
// still end with 0. seek_onto_longer_file writes from 196608 up to 1196608 and loses the rest of
// the old 3000000 bytes, while notrunc_seek_onto_longer_file writes 327680 to 1327680 and keeps
// the old bytes on both sides. default_block_is_2M must give GNU dd a bs, as its own default is
// 512 bytes.
const copy_case k_cases[] = {
    {"bs_1M", 5000000, {"bs=1M"}, {}, 0},
    {"bs_64k", 5000000, {"bs=64k"}, {}, 0},
    {"default_block_is_2M", 5000000, {}, {"bs=2M"}, 0},
    {"reblock_down", 5000000, {"ibs=1M", "obs=300k"}, {}, 0},
    {"reblock_up", 5000000, {"ibs=4k", "obs=1M"}, {}, 0},
    {"reblock_odd_sizes", 1234567, {"ibs=1000", "obs=777"}, {}, 0},
    {"count", 5000000, {"bs=1M", "count=3"}, {}, 0},
    {"count_beyond_end", 5000000, {"bs=1M", "count=9"}, {}, 0},
    {"count_zero", 5000000, {"bs=1M", "count=0"}, {}, 0},
    {"skip_blocks", 5000000, {"bs=64k", "skip=7"}, {}, 0},
    {"skip_bytes", 5000000, {"bs=64k", "skip=1000", "iflag=skip_bytes"}, {}, 0},
    {"skip_past_end", 5000000, {"bs=1M", "skip=9"}, {}, 0},
    {"seek_blocks_new_file", 1000000, {"bs=64k", "seek=3"}, {}, 0},
    {"seek_bytes_new_file", 1000000, {"bs=64k", "seek=1234", "oflag=seek_bytes"}, {}, 0},
    {"seek_onto_longer_file", 1000000, {"bs=64k", "seek=3"}, {}, 3000000},
    {"truncates_a_longer_file", 1000000, {"bs=64k"}, {}, 3000000},
    {"notrunc_onto_longer_file", 1000000, {"bs=64k", "conv=notrunc"}, {}, 3000000},
    {"notrunc_seek_onto_longer_file", 1000000, {"bs=64k", "seek=5", "conv=notrunc"}, {}, 3000000},
    {"sync_pads_the_last_block", 5000000, {"bs=1M", "conv=sync"}, {}, 0},
    {"sync_with_reblocking", 1000000, {"ibs=64k", "obs=100k", "conv=sync"}, {}, 0},
    // (A byte offset that is a whole number of blocks: GNU dd 9.1 truncates a longer output to
    // whole blocks, see SeekInBytesKeepsEveryByteBeforeTheSeekPoint.)
    {"offset_sets_skip_and_seek_in_bytes",
     1000000,
     {"bs=64k", "offset=131072"},
     {"bs=64k", "skip=131072", "seek=131072", "iflag=skip_bytes", "oflag=seek_bytes"},
     2000000},
    {"skip_seek_count", 5000000, {"bs=100k", "skip=3", "seek=2", "count=7"}, {}, 0},
    {"empty_input", 0, {"bs=1M"}, {}, 0},
    {"fsync", 1000000, {"bs=64k", "conv=fsync"}, {}, 0},
};

// The row's name becomes the last part of the test's name, as in
// Copies/CopyTable.MatchesGnuDd/bs_1M, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Copies, CopyTable, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<copy_case>& i) { return std::string(i.param.name); });

// Without conv=notrunc the output is cut at the seek point and every byte before it stays
// (GNU dd 9.1 cuts a byte seek down to whole blocks and so zeroes the bytes before it).
TEST_F(CopyTest, SeekInBytesKeepsEveryByteBeforeTheSeekPoint) {
    const std::string in = make_data(100000, 30), old = make_data(300000, 31);
    spit(path("in"), in);
    spit(path("out"), old);
    // offset=1000 moves both sides: input bytes from 1000 on land at output offset 1000.
    const run_result r = zqdd({"if=" + path("in"), "of=" + path("out"), "bs=64k", "offset=1000"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The result is 1000 old bytes and 99000 input bytes, 100000 in all; the old output's
    // remaining 200000 bytes are gone.
    EXPECT_TRUE(slurp(path("out")) == old.substr(0, 1000) + in.substr(1000));
}

// ---------------------------------------------------------------------------------------------
// Standard streams and FIFOs.

TEST_F(CopyTest, PipeInToPipeOut) {
    spit(path("in"), make_data(5000000, 13));
    const run_result r =
        sh("cat '" + path("in") + "' | '" + zqdd_bin() + "' bs=64k 2>'" + path("err") + "' | cat > '" + path("out") + "'");
    // A shell pipeline reports the status of its last command, here cat, so zqdd's work is judged
    // by the bytes and the summary below.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(slurp(path("out")) == slurp(path("in")));
    // A pipe's reads are gathered into whole blocks.
    EXPECT_TRUE(has(slurp(path("err")), "76+1 records in\n76+1 records out")) << slurp(path("err"));
}

TEST_F(CopyTest, CountOnAPipeCopiesExactlyCountBlocks) {
    spit(path("in"), make_data(1000000, 14));
    // zqdd is last in the pipeline, so $? is its status even if the first cat is ended by a broken
    // pipe when zqdd stops reading after 327680 of the 1000000 bytes.
    const run_result r = sh("cat '" + path("in") + "' | '" + zqdd_bin() + "' bs=64k count=5 of='" + path("out") +
                            "' 2>'" + path("err") + "'; echo $? > '" + path("rc") + "'");
    EXPECT_EQ(slurp(path("rc")), "0\n") << slurp(path("err"));
    EXPECT_TRUE(slurp(path("out")) == slurp(path("in")).substr(0, 5 * 65536));
}

TEST_F(CopyTest, SkipOnStandardInputReadsAndDiscards) {
    const std::string data = make_data(1000000, 15);
    spit(path("in"), data);
    // Standard input from a pipe, and from a regular file: both are streams to this program.
    sh("cat '" + path("in") + "' | '" + zqdd_bin() + "' bs=64k skip=3 of='" + path("out") + "' 2>/dev/null");
    // Three blocks of 65536 are dropped, so the output starts at input byte 196608.
    EXPECT_TRUE(slurp(path("out")) == data.substr(3 * 65536));
    run_spec s;
    s.args = {"bs=1000", "skip=7", "of=" + path("out2")};
    s.in = path("in");
    EXPECT_EQ(zqdd(s).code, 0);
    EXPECT_TRUE(slurp(path("out2")) == data.substr(7000));
}

TEST_F(CopyTest, SeekOnStandardOutputFailsClearly) {
    spit(path("in"), make_data(100000, 16));
    run_spec s;
    s.args = {"if=" + path("in"), "bs=1k", "seek=1"};
    // Standard output is a regular file here, which the system could seek, yet the program must
    // treat it as a stream and refuse.
    s.out = path("out");
    const run_result r = zqdd(s);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "seek [/dev/stdout] offset=1024 error: the output is a stream and cannot seek")) << r.err;
    // The refusal has to come before any data is written.
    EXPECT_EQ(slurp(path("out")), "");
}

TEST_F(CopyTest, FifoInputAndOutput) {
    const std::string data = make_data(3000000, 17);
    spit(path("in"), data);
    // Both FIFOs must exist before the shell commands run, or the redirection into fin would
    // create a regular file instead.
    ASSERT_EQ(mkfifo(path("fin").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(path("fout").c_str(), 0600), 0);
    // FIFO in.
    const run_result a = sh("cat '" + path("in") + "' > '" + path("fin") + "' & '" + zqdd_bin() + "' if='" +
                            path("fin") + "' of='" + path("o1") + "' bs=1M 2>/dev/null; rc=$?; wait; exit $rc");
    // Opening a FIFO blocks until the other end is opened, so the writing cat runs in the
    // background. zqdd's status is saved in rc before wait, which would overwrite $?.
    EXPECT_EQ(a.code, 0);
    EXPECT_TRUE(slurp(path("o1")) == data);
    // FIFO out.
    const run_result b = sh("'" + zqdd_bin() + "' if='" + path("in") + "' of='" + path("fout") +
                            "' bs=1M 2>/dev/null & cat '" + path("fout") + "' > '" + path("o2") + "'; wait $!");
    // Here zqdd is the background job, and wait $! hands back its status once the reading cat has
    // seen the end of the stream.
    EXPECT_EQ(b.code, 0);
    EXPECT_TRUE(slurp(path("o2")) == data);
}

TEST_F(CopyTest, Md5OfTheDataGoesToStderrWhenTheDataGoesToStdout) {
    spit(path("in"), make_data(3000000, 18));
    const std::string want = md5_of(path("in"));
    // An empty digest from a failed md5sum must stop the test here, before it is used as the
    // expected value.
    ASSERT_EQ(want.size(), 32u);
    run_spec s;
    s.args = {"if=" + path("in"), "bs=1M", "status=md5"};
    s.out = path("out");
    const run_result r = zqdd(s);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(slurp(path("out")) == slurp(path("in"))) << "the data stream holds only the data";
    EXPECT_TRUE(has(r.err, "MD5: " + want + "\n")) << r.err;

    const run_result f = zqdd({"if=" + path("in"), "of=" + path("out2"), "bs=1M", "status=md5"});
    EXPECT_EQ(f.code, 0);
    // With the data going to a file, the digest line must be all that standard output holds, hence
    // equality and not a search.
    EXPECT_EQ(f.out, "MD5: " + want + "\n");
}

// ---------------------------------------------------------------------------------------------
// Resume.

TEST_F(CopyTest, ResumeContinuesAtTheEndOfThePartialOutput) {
    const std::string data = make_data(3000000, 19);
    spit(path("in"), data);
    // Two partial lengths end inside a 1M block, the third exactly at its end.
    for (size_t part : {size_t(1000000), size_t(100001), size_t(1048576)}) {
        SCOPED_TRACE(part);
        // Each round puts back a true prefix of the input; the complete output of the round before
        // would leave nothing to copy and end with 7.
        spit(path("out"), data.substr(0, part));
        const run_result r = zqdd({"if=" + path("in"), "of=" + path("out"), "bs=1M", "conv=resume"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(slurp(path("out")) == data);
        // The summary counts only this run's bytes: after a part of 1048576 that is 1951424, not
        // 3000000.
        EXPECT_TRUE(has(r.err, std::to_string(data.size() - part) + " bytes (")) << r.err;
    }
}

TEST_F(CopyTest, ResumeWithNothingLeftEndsWithSeven) {
    const std::string data = make_data(300000, 20);
    spit(path("in"), data);
    spit(path("out"), data);
    run_result r = zqdd({"if=" + path("in"), "of=" + path("out"), "conv=resume"});
    EXPECT_EQ(r.code, 7);
    EXPECT_TRUE(has(r.err, "skip=300000 size=300000d error: no data to copy")) << r.err;
    EXPECT_TRUE(slurp(path("out")) == data);

    // One byte more than the input has its own message but the same status, and the longer output
    // must not be cut.
    spit(path("out"), data + "x");
    r = zqdd({"if=" + path("in"), "of=" + path("out"), "conv=resume"});
    EXPECT_EQ(r.code, 7);
    EXPECT_TRUE(has(r.err, "skip=300001 size=300000 error: offset is larger than file size")) << r.err;
    EXPECT_EQ(slurp(path("out")).size(), 300001u);
}

// ---------------------------------------------------------------------------------------------
// RAM disks and /dev/full.

TEST_F(CopyTest, RamDiskInput) {
    run_spec s;
    s.args = {"if=dev://umem_disk/?size=1M", "bs=64k"};
    s.out = path("out");
    const run_result r = zqdd(s);
    EXPECT_EQ(r.code, 0) << r.err;
    // The RAM disk reads as zero bytes: 1M in blocks of 64k gives the 16 full records checked
    // next.
    EXPECT_EQ(slurp(path("out")), std::string(1 << 20, '\0'));
    EXPECT_TRUE(has(r.err, "16+0 records in\n16+0 records out\n1048576 bytes")) << r.err;
}

TEST_F(CopyTest, RamDiskOutputTakesWhatFits) {
    spit(path("in"), make_data(3000000, 21));
    const std::string whole = md5_of(path("in"));
    // The first 1048576 bytes go to a file of their own so that md5sum can digest just the part
    // that fits on the 1M disk.
    spit(path("head"), slurp(path("in")).substr(0, 1 << 20));
    const std::string head = md5_of(path("head"));
    struct row {
        const char* size;
        const char* bytes;
        std::string md5;
        int code;  // input left over fails the copy like a full disk
    } rows[] = {{"10M", "3000000 bytes", whole, 0}, {"1M", "1048576 bytes", head, 1}};
    // On the 10M disk all 3000000 bytes fit and the status is 0. The 1M disk leaves 1951424 bytes
    // over, so the status is 1, but the digest must still be printed and cover only what was
    // written.
    for (const row& w : rows) {
        SCOPED_TRACE(w.size);
        const run_result r = zqdd({"if=" + path("in"), std::string("of=dev://umem_disk/?size=") + w.size, "bs=1M",
                                   "status=md5"});
        EXPECT_EQ(r.code, w.code) << r.err;
        EXPECT_TRUE(has(r.err, w.bytes)) << r.err;
        EXPECT_EQ(r.out, "MD5: " + w.md5 + "\n");
    }
}

TEST_F(CopyTest, DevFullIsAFatalWriteFailure) {
    spit(path("in"), make_data(100000, 22));
    // On Linux every write to /dev/full fails for lack of space, so the very first block, 65536
    // bytes at offset 0, is the one reported.
    const run_result r = zqdd({"if=" + path("in"), "of=/dev/full", "bs=64k"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "writing '/dev/full' offset=0 len=65536 eno=-152 error:")) << r.err;
}

// ---------------------------------------------------------------------------------------------
// Exit statuses without faults (the fault and signal tests add 3, 4 and 8).

TEST_F(CopyTest, ExitStatuses) {
    spit(path("in"), make_data(10000, 23));
    // The no_data row names one file as input and output: under conv=resume its 10000 bytes count
    // as already copied, so nothing is left.
    struct row {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string text;
    } rows[] = {
        {"success", {"if=" + path("in"), "of=" + path("o")}, 0, "10000 bytes (9.8K) copied"},
        {"missing_input", {"if=" + path("nothere"), "of=" + path("o")}, 1, "open [" + path("nothere") + "] error:"},
        {"device_not_opened", {"if=dev://umem_disk/?size=0", "of=" + path("o")}, 2, "failed to get mem disk size"},
        {"no_data", {"if=" + path("in"), "of=" + path("in"), "conv=resume"}, 7, "no data to copy"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        const run_result r = zqdd(w.args);
        EXPECT_EQ(r.code, w.code) << r.err;
        EXPECT_TRUE(has(r.err, w.text)) << r.err;
    }
}

}  // namespace
