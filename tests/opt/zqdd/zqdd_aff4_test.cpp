// AFF4 images through the real binary, with the test tree's stand-in library (a raw file as
// the image stream) found as "libaff4.so" on LD_LIBRARY_PATH: reads, the read at the end, the
// library's faults, a library without its read call, and a write open.
#include <sys/stat.h>

#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

// The stand-in library, built once per test binary: the full one and one without AFF4_read,
// each as libaff4.so in its own directory.
struct aff4_stubs {
    std::string dir, full, no_read;
    aff4_stubs() {
        char tmpl[] = "/tmp/zqdd_aff4_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string src = std::string(ZQ_SOURCE_DIR) + "/tests/lib/libblock/aff4_stub/aff4_stub.c";
        const std::string a = dir + "/full", b = dir + "/noread";
        const std::string cmd = "mkdir -p '" + a + "' '" + b + "' && cc -shared -fPIC -O1 -o '" + a + "/libaff4.so' '" +
                                src + "' && cc -shared -fPIC -O1 -DAFF4_STUB_NO_READ -o '" + b + "/libaff4.so' '" + src +
                                "'";
        if (std::system(cmd.c_str()) == 0) {
            full = a;
            no_read = b;
        }
    }
    ~aff4_stubs() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

const aff4_stubs& stubs() {
    static aff4_stubs s;
    return s;
}

class Aff4Test : public CopyTest {
protected:
    run_result run(const std::string& lib_dir, std::vector<std::string> args, const std::string& mode = "") {
        run_spec s;
        s.args = std::move(args);
        s.env = {{"LD_LIBRARY_PATH", lib_dir}, {"AFF4_STUB_MODE", mode}, {"AFF4_STUB_LOG", path("calls")}};
        return zqdd(s);
    }
};

TEST_F(Aff4Test, TheImageStreamReadsWholeAndTheLastReadStopsAtTheEnd) {
    ASSERT_FALSE(stubs().full.empty());
    const std::string data = make_data(100000, 7);
    spit(path("ev.AFF4"), data);
    const run_result r = run(stubs().full, {"if=" + path("ev.AFF4"), "of=" + path("out"), "bs=4096"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "dtype=[aff4]")) << r.err;
    EXPECT_TRUE(slurp(path("out")) == data);
    // 24 whole blocks, then only the 1696 bytes up to the end.
    const std::string calls = slurp(path("calls"));
    EXPECT_TRUE(has(calls, "read 98304 1696\n")) << calls;
    EXPECT_FALSE(has(calls, "read 98304 4096")) << calls;
}

TEST_F(Aff4Test, FaultsOfTheLibraryFailClearly) {
    ASSERT_FALSE(stubs().full.empty());
    spit(path("ev.aff4"), make_data(8192, 8));
    struct {
        const char* what;
        std::string lib;
        std::string mode;
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {"library missing", path("nolib"), "", {"if=" + path("ev.aff4"), "of=" + path("out")}, 2, "libaff4 init failed"},
        {"library without AFF4_read", stubs().no_read, "", {"if=" + path("ev.aff4"), "of=" + path("out")}, 2,
         "libaff4 init failed"},
        {"open fails with errno 0", stubs().full, "errno0", {"if=" + path("ev.aff4"), "of=" + path("out")}, 2,
         "AFF4_open failed without an error number"},
        {"open of a missing file", stubs().full, "", {"if=" + path("none.aff4"), "of=" + path("out")}, 1,
         "No such file or directory"},
        {"negative object size", stubs().full, "negsize", {"if=" + path("ev.aff4"), "of=" + path("out")}, 2,
         "AFF4_object_size gave -5"},
        {"read reports more than asked", stubs().full, "overread", {"if=" + path("ev.aff4"), "of=" + path("out")}, 3,
         "AFF4_read returned 8193 bytes for 8192 asked"},
        {"write open", stubs().full, "", {"if=" + path("ev.aff4"), "of=" + path("copy.aff4")}, 1,
         "Only read-only operations are supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = run(c.lib, c.args, c.mode);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
}

}  // namespace
