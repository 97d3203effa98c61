// The real binary with zqi cache devices: a copy into `?wcache=` leaves the source unchanged
// and the ".zqi" description written beside the cache reads back the written data laid over
// the source; an input read through a memory cache copies exactly.
#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

constexpr size_t k_mib = 1 << 20;

TEST_F(CopyTest, CopyIntoAZqiCacheKeepsTheSourceAndItsDescriptionReadsBack) {
    const std::string source = make_data(5 * k_mib + 3 * 512, 70);
    const std::string data = make_data(2 * k_mib + 4096, 71);
    spit(path("src.img"), source);
    spit(path("new"), data);
    run_result r = zqdd({"if=" + path("new"), "of=" + path("src.img") + "?wcache=" + path("c.cache"), "bs=192k",
                         "seek=1", "conv=notrunc"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "out type=[zqi]")) << r.err;
    EXPECT_TRUE(slurp(path("src.img")) == source);
    ASSERT_EQ(access(path("c.zqi").c_str(), R_OK), 0);

    r = zqdd({"if=" + path("c.zqi"), "of=" + path("back"), "bs=1M"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string want = source;
    want.replace(192 * 1024, data.size(), data);
    EXPECT_TRUE(slurp(path("back")) == want);
    // The same through the URL again, and the cache file checked by the independent parser.
    r = zqdd({"if=" + path("src.img") + "?wcache=" + path("c.cache"), "of=" + path("back2"), "bs=1M"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(path("back2")) == want);
    r = sh("python3 '" + std::string(ZQ_SOURCE_DIR) + "/tests/lib/libzqi/zqi_oracle.py' '" + path("c.cache") + "' '" +
           path("src.img") + "' '" + path("oracle") + "'");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(slurp(path("oracle")) == want);
}

// A relative cache name goes into the cache directory of the client configuration (ZQ_CACHE).
TEST_F(CopyTest, RelativeCacheNamesGoToTheConfiguredCacheDirectory) {
    const std::string source = make_data(2 * k_mib, 73);
    spit(path("src.img"), source);
    ASSERT_EQ(mkdir(path("conf").c_str(), 0700), 0);
    spit(path("conf/zq_client.ini"), "[conf]\ncache_dir = " + path("caches") + "\n");
    ASSERT_EQ(chmod(path("conf/zq_client.ini").c_str(), 0600), 0);
    run_spec s;
    s.args = {"if=" + path("src.img"), "of=" + path("src.img") + "?wcache=rel.cache", "bs=1M", "count=1",
              "conv=notrunc"};
    s.env = {{"ZQ_ENV_CONF_DIR", path("conf")}, {"ZQ_CACHE", ""}};
    const run_result r = zqdd(s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(access(path("caches/rel.cache").c_str(), R_OK), 0);
    EXPECT_EQ(access(path("caches/rel.zqi").c_str(), R_OK), 0);
}

// Descriptions over descriptions: four levels open (on the worker's stack), a description
// naming itself fails cleanly instead of recursing without end.
TEST_F(CopyTest, NestedDescriptionsAndOneNamingItself) {
    const std::string source = make_data(k_mib + 4096, 74);
    spit(path("src.img"), source);
    const char* chain[][2] = {{"d1.zqi", "src.img"}, {"d2.zqi", "d1.zqi"}, {"d3.zqi", "d2.zqi"}, {"d4.zqi", "d3.zqi"}};
    for (auto& c : chain)
        spit(path(c[0]), std::string("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=") + c[1] +
                             "\ncache_file=" + c[0] + ".cache\n");
    run_result r = zqdd({"if=" + path("d4.zqi"), "of=" + path("out"), "bs=64k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(path("out")) == source);

    spit(path("self.zqi"), "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=self.zqi\ncache_file=s.cache\n");
    r = zqdd({"if=" + path("self.zqi"), "of=" + path("out2")});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.sig, 0);
    EXPECT_TRUE(has(r.err, "nested deeper than 4")) << r.err;
}

TEST_F(CopyTest, InputThroughAMemoryCacheCopiesExactly) {
    const std::string source = make_data(3 * k_mib + 1000, 72);
    spit(path("src.img"), source);
    const run_result r = zqdd({"if=" + path("src.img") + "?wcache=memory&wcache_read=1", "of=" + path("out"), "bs=256k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "in type=[zqi]")) << r.err;
    EXPECT_TRUE(slurp(path("out")) == source);
}

}  // namespace
