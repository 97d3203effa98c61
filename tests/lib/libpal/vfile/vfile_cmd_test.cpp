// The command-output driver: a command's standard output read whole through a vfile, standard
// error standing in when the output is empty, a chatty child filling both pipes (checked with
// sha256sum against the digest the child computed itself), binary output, and failed starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/vfile/pal_vfile.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

using zqtest::read_file;
using zqtest::write_file;
std::string sh_out(const std::string& cmd) { return zqtest::run_output(cmd); }

std::string read_all(vfile* f)
{
    std::string out;
    std::vector<char> buf(65536);
    uint64_t n;
    while ((n = zqfile_fread(buf.data(), 1, buf.size(), f)) > 0)
        out.append(buf.data(), n);
    return out;
}

class VfileCmdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zqtest::LogCapture quiet;
        zqfile_check_api();
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/vfile_cmd_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(VfileCmdTest, OutputReadLineByLine)
{
    vfile* f = zqfile_open_drv(VFILE_DRV_CMD, "printf a=1\\nb=2\\n", "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(zqfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "a=1\n");
    ASSERT_NE(zqfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "b=2\n");
    EXPECT_EQ(zqfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_EQ(zqfile_feof(f), 1);
    EXPECT_EQ(zqfile_close(f), 0);
}

// No shell: the metacharacters reach the program as plain arguments.
TEST_F(VfileCmdTest, CommandRunsWithoutShell)
{
    vfile* f = zqfile_open_drv(VFILE_DRV_CMD, "echo $HOME ; echo x", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "$HOME ; echo x\n");
    zqfile_close(f);
}

TEST_F(VfileCmdTest, StandardErrorStandsInForEmptyOutput)
{
    write_file(path("err.sh"), "echo 'only on stderr' >&2\nexit 3\n");
    vfile* f = zqfile_open_drv(VFILE_DRV_CMD, ("sh " + path("err.sh")).c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "only on stderr\n");
    EXPECT_EQ(zqfile_close(f), 0);

    // With output present, standard error is not mixed in.
    write_file(path("both.sh"), "echo out\necho err >&2\n");
    vfile* g = zqfile_open_drv(VFILE_DRV_CMD, ("sh " + path("both.sh")).c_str(), "r");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(read_all(g), "out\n");
    zqfile_close(g);
}

// Several MiB on both pipes, standard error first and interleaved: reading only standard output
// would leave the child blocked on a full standard-error pipe for ever.
TEST_F(VfileCmdTest, ChattyChildOnBothPipesDoesNotBlock)
{
    write_file(path("chatty.py"),
               "import hashlib, os, sys\n"
               "out = sys.stdout.buffer; err = sys.stderr.buffer\n"
               "h = hashlib.sha256()\n"
               "err.write(b'E' * (3 << 20)); err.flush()\n"
               "for i in range(64):\n"
               "    chunk = os.urandom(40000 + i)\n"
               "    h.update(chunk); out.write(chunk); out.flush()\n"
               "    err.write(b'e' * 70000); err.flush()\n"
               "open(sys.argv[1], 'w').write(h.hexdigest())\n");
    alarm(240);  // a deadlock ends the binary instead of hanging it
    vfile* f = zqfile_open_drv(VFILE_DRV_CMD,
                               ("python3 " + path("chatty.py") + " " + path("digest")).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const std::string data = read_all(f);
    EXPECT_EQ(zqfile_close(f), 0);
    alarm(0);

    uint64_t expect_len = 0;
    for (int i = 0; i < 64; ++i)
        expect_len += 40000 + static_cast<uint64_t>(i);
    EXPECT_EQ(data.size(), expect_len);  // NUL bytes included
    write_file(path("got"), data);
    const std::string sum = sh_out("sha256sum '" + path("got") + "'").substr(0, 64);
    EXPECT_EQ(sum, read_file(path("digest")));
}

TEST_F(VfileCmdTest, SeekAndSizeOverTheOutput)
{
    vfile* f = zqfile_open_drv(VFILE_DRV_CMD, "echo 0123456789", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->drv->size(f->handle), 11);
    EXPECT_EQ(zqfile_fseek(f, -4, 2), 0);
    char buf[8] = {};
    EXPECT_EQ(zqfile_fread(buf, 1, 8, f), 4u);
    EXPECT_EQ(std::string(buf, 4), "789\n");
    EXPECT_EQ(zqfile_fseek(f, 50, 0), 0);
    EXPECT_EQ(zqfile_fread(buf, 1, 8, f), 0u);
    EXPECT_EQ(zqfile_fseek(f, -1, 0), -1);
    zqfile_close(f);
}

TEST_F(VfileCmdTest, FailedStartIsReported)
{
    struct {
        const char* name;
        const char* cmd;
    } cases[] = {
        {"missing_program", "/nonexistent/zq_no_such_program --flag"},
        {"program_not_in_path", "zq_no_such_program_in_path"},
        {"not_executable", "/etc/hostname"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        EXPECT_EQ(zqfile_open_drv(VFILE_DRV_CMD, c.cmd, "r"), nullptr);
        EXPECT_TRUE(cap.contains(LOG2_ERR, "failed to start")) << cap.text();
    }
    zqtest::LogCapture cap;
    EXPECT_EQ(zqfile_open_drv(VFILE_DRV_CMD, "", "r"), nullptr);
    EXPECT_EQ(zqfile_open_drv(VFILE_DRV_CMD, nullptr, "r"), nullptr);
    EXPECT_EQ(zqfile_open_drv(VFILE_DRV_CMD, "echo x", "w"), nullptr);  // no output to a command
}

// A program that runs and fails is no failed start: its output is what it printed.
TEST_F(VfileCmdTest, FailingProgramStillGivesItsOutput)
{
    zqtest::LogCapture cap;
    vfile* f = zqfile_open_drv(VFILE_DRV_CMD, "ls /nonexistent_zq_dir", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(read_all(f).find("nonexistent_zq_dir"), std::string::npos);  // ls's complaint
    zqfile_close(f);
}

}  // namespace
