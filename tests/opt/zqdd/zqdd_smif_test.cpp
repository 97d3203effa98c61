// Images through the loaded image libraries, driven through the real binary: every format made
// by its own tool (qemu-img, split, ewfacquire, ewfacquirestream) is copied to raw and compared
// with the tool's own raw export; E01 images written by zqdd are checked with ewfverify and
// ewfinfo.
#include <sys/stat.h>

#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

// Random pieces and runs of zeros: sparse images store the zeros as holes.
std::string disk_data(size_t n, uint32_t seed) {
    std::string s = make_data(n, seed);
    // Runs start at 256 KiB and repeat every 1 MiB, each 300 KiB long and clipped to the end of
    // the data. For n = 3 MiB + 3584 they start at 256, 1280 and 2304 KiB; the next would start at
    // 3328 KiB, past the end, so the tail stays random.
    for (size_t at = 256 << 10; at < n; at += 1 << 20) std::fill_n(s.begin() + static_cast<long>(at), std::min<size_t>(300 << 10, n - at), '\0');
    return s;
}

bool exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// The helpers put paths between single quotes in shell commands, so the test directory's name must
// not contain a single quote.
class SmifTest : public CopyTest {
protected:
    // The tools print the digest, spaces and then the file name; cut keeps the first field and the
    // substr drops the newline.
    std::string digest(const char* tool, const std::string& file) {
        const run_result r = sh(std::string(tool) + " '" + file + "' | cut -d' ' -f1");
        return r.out.substr(0, r.out.find('\n'));
    }
    // The value of one "Name:\t\tvalue" line of ewfinfo.
    std::string ewfinfo_value(const std::string& image, const std::string& key) {
        // The key goes into the pattern unescaped, so it must hold no regex characters. Anchoring
        // it to the line start and the colon keeps longer names out, and sed removes only up to
        // the first colon, so a value may contain colons. A key that ewfinfo does not print gives
        // an empty result.
        const run_result r = sh("ewfinfo '" + image + "' | grep -E '^\\s*" + key + ":' | head -1 | sed -e 's/^[^:]*:\\s*//'");
        std::string v = r.out;
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        return v;
    }
};

TEST_F(SmifTest, EveryFormatReadsAsTheReferenceToolsRawExport) {
    const std::string raw = path("disk.raw");
    // 3149312 bytes: whole sectors, but not whole 256 KiB blocks (12 and a rest of 3584) and not
    // whole split pieces (three of 1000000 bytes and one of 149312), so the short last piece is
    // covered too.
    spit(raw, disk_data(3 * (1 << 20) + 512 * 7, 5));
    struct {
        const char* what;
        const char* image;    // name inside the test directory
        // The ewf tools append the extension to their target themselves, which is why the commands
        // strip it with ${I%.E01}. The variables are expanded unquoted, so the paths must be free
        // of spaces.
        const char* make;     // shell command; $R is the raw input, $I the image
        // The export is the yardstick rather than $R because a format may round the disk size:
        // qemu-img, for one, can enlarge a VHD to fit its disk geometry.
        const char* ref;      // shell command writing the reference raw to $O
    } cases[] = {
        {"vhd dynamic", "d.vhd", "qemu-img convert -O vpc $R $I", "qemu-img convert -f vpc -O raw $I $O"},
        {"vhd fixed", "f.vhd", "qemu-img convert -O vpc -o subformat=fixed $R $I", "qemu-img convert -f vpc -O raw $I $O"},
        {"vhdx", "x.vhdx", "qemu-img convert -O vhdx $R $I", "qemu-img convert -f vhdx -O raw $I $O"},
        {"qcow", "q1.qcow", "qemu-img convert -O qcow $R $I", "qemu-img convert -f qcow -O raw $I $O"},
        {"qcow2", "q2.qcow2", "qemu-img convert -O qcow2 $R $I", "qemu-img convert -f qcow2 -O raw $I $O"},
        {"qcow2 compressed", "qc.QCOW2", "qemu-img convert -c -O qcow2 $R $I", "qemu-img convert -f qcow2 -O raw $I $O"},
        {"vmdk monolithic", "m.vmdk", "qemu-img convert -O vmdk $R $I", "qemu-img convert -f vmdk -O raw $I $O"},
        {"vmdk split extents", "s.vmdk", "qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse $R $I",
         "qemu-img convert -f vmdk -O raw $I $O"},
        {"vmdk streamOptimized", "so.vmdk", "qemu-img convert -O vmdk -o subformat=streamOptimized $R $I",
         "qemu-img convert -f vmdk -O raw $I $O"},
        {"split raw", "sp.000", "split -d -a 3 -b 1000000 $R $(dirname $I)/sp.", "cat $(dirname $I)/sp.0* > $O"},
        {"e01 single segment", "e1.E01", "ewfacquire -u -q -t ${I%.E01} $R", "ewfexport -u -q -f raw -t ${O%.raw} $I"},
        {"e01 multi segment", "em.E01", "ewfacquire -u -q -c none -S 1MiB -t ${I%.E01} $R",
         "ewfexport -u -q -f raw -t ${O%.raw} $I"},
        {"s01", "es.s01", "ewfacquire -u -q -f smart -t ${I%.s01} $R", "ewfexport -u -q -f raw -t ${O%.raw} $I"},
        {"e01 from a stream", "st.E01", "ewfacquirestream -q -t ${I%.E01} < $R", "ewfexport -u -q -f raw -t ${O%.raw} $I"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = path(c.image), ref = path("ref.raw"), out = path("out.raw");
        const std::string vars = "R='" + raw + "'; I='" + img + "'; O='" + ref + "'; ";
        // The braces send the standard output of the whole command to /dev/null, while a
        // redirection inside them, such as the cat into $O, still takes effect. Standard error is
        // kept for the failure message.
        const run_result mk = sh(vars + "{ " + c.make + "; } >/dev/null");
        ASSERT_EQ(mk.code, 0) << mk.err;
        const run_result rf = sh(vars + "{ " + c.ref + "; } >/dev/null");
        ASSERT_EQ(rf.code, 0) << rf.err;
        // Run from another directory: the libraries find segments and extents next to the image.
        const run_result r = zqdd({"if=" + img, "of=" + out, "bs=256k"});
        ASSERT_EQ(r.code, 0) << r.err;
        // Matching bytes alone would not show which reader delivered them; this ties the result to
        // the image libraries.
        EXPECT_TRUE(has(r.err, "dtype=[smif]")) << r.err;
        // From here to the end of the loop body c is the result of cmp and hides the table entry,
        // so the entry's fields must be used above this line.
        const run_result c = sh("cmp '" + ref + "' '" + out + "'");
        EXPECT_EQ(c.code, 0) << c.out << c.err << sh("ls -l '" + dir_ + "'").out;
        // Every case uses the same two output names. Removing them keeps a command that writes
        // nothing from being judged by the previous case's files.
        unlink(out.c_str());
        unlink(ref.c_str());
    }
}

TEST_F(SmifTest, CreatedE01VerifiesAndStoresBothDigestsAndTheHeaderValues) {
    const std::string raw = path("in.raw");
    // 2101248 bytes are 586 blocks of 3584 and a rest of 1024, so the copy also ends on a short
    // block of two sectors.
    spit(raw, disk_data(2 * (1 << 20) + 4096, 9));
    const run_result r = zqdd({"if=" + raw, "of=" + path("img.e01") + "?examiner=Ann%20Lee&case_number=C-42&description=disk%201&pack_level=1",
                               "bs=3584"});  // whole sectors, not whole chunks of the image
    ASSERT_EQ(r.code, 0) << r.err;
    // The library names the first segment .E01.
    const std::string img = path("img.E01");
    ASSERT_TRUE(exists(img));
    const run_result v = sh("ewfverify -q '" + img + "'");
    EXPECT_EQ(v.code, 0) << v.out << v.err;
    EXPECT_TRUE(has(v.out, "ewfverify: SUCCESS")) << v.out;
    // ewfverify has compared the image with its own stored MD5; this ties that value to the input.
    // The SHA1 needs the comparison below, since ewfverify calculates only MD5 unless asked for
    // more.
    EXPECT_EQ(ewfinfo_value(img, "MD5"), digest("md5sum", raw));
    EXPECT_EQ(ewfinfo_value(img, "SHA1"), digest("sha1sum", raw));
    EXPECT_EQ(ewfinfo_value(img, "Examiner name"), "Ann Lee");
    EXPECT_EQ(ewfinfo_value(img, "Case number"), "C-42");
    EXPECT_EQ(ewfinfo_value(img, "Description"), "disk 1");
    EXPECT_TRUE(has(ewfinfo_value(img, "Software version used"), "zqdd")) << sh("ewfinfo '" + img + "'").out;
    // And it reads back through zqdd itself.
    const run_result back = zqdd({"if=" + img, "of=" + path("back.raw")});
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(sh("cmp '" + raw + "' '" + path("back.raw") + "'").code, 0);
}

TEST_F(SmifTest, AnE01FromAPipeWithoutAnnouncedSizeStoresItsDigests) {
    const std::string raw = path("in.raw");
    spit(raw, disk_data(1 << 20, 10));
    // Standard input is a pipe: a stream of unknown size.
    const run_result r = sh("cat '" + raw + "' | '" + zqdd_bin() + "' 'of=" + path("pipe.E01") + "' bs=64k");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "in type=[dev] size: 0")) << r.err;
    EXPECT_EQ(sh("ewfverify -q '" + path("pipe.E01") + "'").code, 0);
    EXPECT_EQ(ewfinfo_value(path("pipe.E01"), "MD5"), digest("md5sum", raw));
    EXPECT_EQ(ewfinfo_value(path("pipe.E01"), "SHA1"), digest("sha1sum", raw));
}

TEST_F(SmifTest, ALargerOldSetIsReplacedWithoutLeftovers) {
    const std::string big = path("big.raw"), small = path("small.raw");
    // Random data stored uncompressed in 1 MiB segments needs at least four of them, while the 64
    // KiB input below fits in one.
    spit(big, make_data(4 << 20, 1));
    spit(small, make_data(64 << 10, 2));
    ASSERT_EQ(sh("ewfacquire -u -q -c none -S 1MiB -t '" + path("img") + "' '" + big + "' >/dev/null").code, 0);
    // Without this the later checks for absent segments could pass on a set that never had them.
    ASSERT_TRUE(exists(path("img.E04")));
    // A file that only looks alike stays.
    spit(path("img.E01.txt"), "note");
    const run_result r = zqdd({"if=" + small, "of=" + path("img.E01")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(exists(path("img.E01")));
    for (const char* seg : {"img.E02", "img.E03", "img.E04", "img.E05"}) EXPECT_FALSE(exists(path(seg))) << seg;
    EXPECT_TRUE(exists(path("img.E01.txt")));
    EXPECT_EQ(sh("ewfverify -q '" + path("img.E01") + "'").code, 0);
    EXPECT_EQ(ewfinfo_value(path("img.E01"), "MD5"), digest("md5sum", small));
}

TEST_F(SmifTest, RefusedCreationsLeaveTheOldImageIntact) {
    const std::string old_raw = path("old.raw");
    spit(old_raw, make_data(1 << 20, 3));
    ASSERT_EQ(sh("ewfacquire -u -q -t '" + path("img") + "' '" + old_raw + "' >/dev/null").code, 0);
    // The whole file is kept, not just its digest, so a change to any byte of it shows up.
    // Comparing after every case also names the case that did the damage.
    const std::string before = slurp(path("img.E01"));
    spit(path("in.raw"), make_data(256 << 10, 4));
    // 1000 bytes are one sector and 488 bytes over.
    spit(path("odd.raw"), make_data(1000, 5));
    struct {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"pack_level 3", {"if=" + path("in.raw"), "of=" + path("img.E01") + "?pack_level=3"},
         "url param pack_level=3 invalid"},
        {"pack_level not a number", {"if=" + path("in.raw"), "of=" + path("img.E01") + "?pack_level=1x"},
         "url param pack_level=1x invalid"},
        {"1000-byte input", {"if=" + path("odd.raw"), "of=" + path("img.e01")}, "not a whole number of 512-byte sectors"},
        {"resume", {"if=" + path("in.raw"), "of=" + path("img.E01"), "conv=resume"}, "This format does not support resume"},
        {"other ewf name for writing", {"if=" + path("in.raw"), "of=" + path("img.ex01")},
         "Only supports creating and writing files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = zqdd(c.args);
        EXPECT_EQ(r.code, 1) << r.err;  // the output's open failed
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(slurp(path("img.E01")), before);
    }
    EXPECT_EQ(ewfinfo_value(path("img.E01"), "MD5"), digest("md5sum", old_raw));
}

TEST_F(SmifTest, AnInputFailureMidCopyGivesNoReopenAndNoStoredDigests) {
    const std::string raw = path("in.raw");
    spit(raw, make_data(1 << 20, 6));
    run_spec s;
    // A passing failure that a retry would get over: the retry would reopen the output, and a
    // reopened E01 output would be a new, empty image.
    s.args = {"if=" + raw, "of=" + path("img.E01"), "bs=64k", "retry_open=2", "retry_delay_seconds=1"};
    // The fault starts at 524288 = 8 * 65536, the start of the ninth input block, so half of the 1
    // MiB input lies before it and the output is already open.
    s.env = fault_env({{"ZQ_FAULT_PATH", raw},
                       {"ZQ_FAULT_OP", "read"},
                       {"ZQ_FAULT_ERRNO", "EAGAIN"},
                       {"ZQ_FAULT_TIMES", "1"},
                       {"ZQ_FAULT_START", "524288"},
                       {"ZQ_FAULT_END", "524289"},
                       {"ZQ_SH_DBG", "1"}});
    const run_result r = zqdd(s);
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "no retry, a device cannot be reopened")) << r.err;
    // The message above could be printed and a retry still follow, so its absence is checked
    // separately.
    EXPECT_FALSE(has(r.err, "retry 1 of the step")) << r.err;
    // This must stay fatal: with no image ewfinfo would print no digests either, and the two
    // checks below would pass for the wrong reason.
    ASSERT_TRUE(exists(path("img.E01")));
    EXPECT_EQ(ewfinfo_value(path("img.E01"), "MD5"), "");
    EXPECT_EQ(ewfinfo_value(path("img.E01"), "SHA1"), "");
}

}  // namespace
