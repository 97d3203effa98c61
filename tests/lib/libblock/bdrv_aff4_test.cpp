// Driver "aff4" without its library: every open fails the same way and the library is looked
// for once per process (the case runs in a fresh process of this binary).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "block_test_util.h"
#include "libblock/block.h"
#include "support/zqtest.h"

namespace {

using namespace blktest;

[[noreturn]] void missing_library_case() {
    TempDir t;
    write_file(t / "ev.aff4", pattern(4096, 1));
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    int failed = 0;
    for (int i = 0; i < 3; ++i) {
        errp e{};
        bd_dev* d = bd_open2s((t / "ev.aff4").c_str(), BD_O_RDONLY | BD_O_PROBE, nullptr, &e);
        if (d == nullptr && std::string(errp2str(&e)).find("libaff4 init failed") != std::string::npos) ++failed;
        if (d != nullptr) bd_close(d);
    }
    const size_t loads = cap.count("dll=libaff4.so");
    std::fprintf(stderr, "failed=%d loads=%zu\n", failed, loads);
    _exit(failed == 3 && loads == 1 ? 0 : 1);
}

TEST(Aff4Loader, AMissingLibraryIsLookedForOnceAndEveryOpenFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(missing_library_case(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
