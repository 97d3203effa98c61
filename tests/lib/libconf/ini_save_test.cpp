// Ini save: the bytes a load gives back, stability of load-save-load-save, quoting of values
// that would not load back, and write failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libconf/ini/ini.h"
#include "libpal/basic/pal_mem.h"
#include "support/zqtest.h"

namespace {

// Binary mode keeps carriage returns and the byte-order mark as they are on disk. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The old content is truncated away, and the stream closes on return, so the bytes are in the file
// before the caller loads it.
void write_all(const std::string& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Lists the dictionary in slot order, so two lists must be sorted before they are compared. A null
// value is marked with \x01 in place of "=", which keeps it apart from an empty one: key k gives
// "k\x01" for null and "k=" for "".
std::vector<std::string> entries(const dictionary* d) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < d->size; i++) {
        if (d->key[i] == nullptr) continue;
        out.push_back(std::string(d->key[i]) + (d->val[i] == nullptr ? std::string("\x01") : "=" + std::string(d->val[i])));
    }
    return out;
}

class IniSave : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ini_save_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    // Loads the text from a file and saves it back; the saved bytes.
    std::string load_save(const std::string& text, std::vector<std::string>* ents = nullptr) {
        const std::string p = dir_ + "/t.ini";
        write_all(p, text);
        conf_ctx* c = conf_load(p.c_str());
        EXPECT_NE(c, nullptr);
        // The ASSERT macros need a function returning void, so the null check is repeated by hand
        // here to keep the lines below from using a null context.
        if (c == nullptr) return {};
        // Taken before the save, so the list shows what the load produced.
        if (ents != nullptr) *ents = entries(static_cast<ini_conf*>(c->handle)->dict);
        EXPECT_EQ(c->drv->save(c->handle), 0);
        conf_free(c);
        return read_all(p);
    }
    std::string dir_;
};

struct save_case {
    const char* name;
    std::string text;
    std::string saved;  // without the byte-order mark
};

// Each text goes through two rounds. The first save is compared with the expected bytes; the
// second starts from those bytes, mark included, and must reproduce them exactly. The table also
// pins what is lost: a comment after a value ("y=2 ; note" becomes "y=2") and comments in a file
// without sections.
TEST_F(IniSave, BytesAndStability) {
    const std::vector<save_case> cases = {
        {"comments_and_blank_lines_in_place",
         "# top\n[a]\n; about x\nx = 1\n\n# before b\n[b]\ny=2 ; note\n# end\n",
         "# top\n[a]\n; about x\nx=1\n\n# before b\n[b]\ny=2\n# end\n"},
        {"second_section_gets_a_blank_line", "[a]\nx=1\n[b]\ny=2\n", "[a]\nx=1\n\n[b]\ny=2\n\n"},
        {"keys_before_first_section_come_first", "top = 1\n[a]\nx=1\n", "top=1\n[a]\nx=1\n\n"},
        {"no_section_uses_whole_key_text", "k = v\n# lost\nj=w\n", "\tk = v\n\tj = w\n"},
        {"values_that_need_quotes",
         "[a]\nsemi = \"a;b\"\nhash = 'x#y'\nlead = \" v\"\ntrail = 'v '\nq1 = '\"q'\nq2 = \"'q\"\nbs = \"a\\\"\n"
         "twoq = '\"\"'\n",
         "[a]\nsemi=\"a;b\"\nhash=\"x#y\"\nlead=\" v\"\ntrail=\"v \"\nq1='\"q'\nq2=\"'q\"\nbs=\"a\\\"\ntwoq='\"\"'\n\n"},
        {"duplicate_sections_merge", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", "[a]\nx=1\nz=3\n\n[b]\ny=2\n\n"},
        {"empty_section_name_holds_top_keys", "k=1\n[]\nj=2\n", "[]\nk=1\nj=2\n\n"},
        {"crlf_and_bom_input", "\xEF\xBB\xBF[a]\r\nx = 1\r\n", "[a]\nx=1\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> e1, e2;
        const std::string first = load_save(c.text, &e1);
        // Has to stop the test here, because substr(3) throws on a string shorter than 3 bytes.
        ASSERT_GE(first.size(), 3u);
        EXPECT_EQ(first.substr(0, 3), "\xEF\xBB\xBF");
        EXPECT_EQ(first.substr(3), c.saved);
        const std::string second = load_save(first, &e2);
        EXPECT_EQ(second, first);
        // Merged duplicates may change the slot order once; the entries agree.
        std::sort(e1.begin(), e1.end());
        std::sort(e2.begin(), e2.end());
        EXPECT_EQ(e2, e1);
    }
}

TEST_F(IniSave, SetValuesLoadBack) {
    const std::string p = dir_ + "/s.ini";
    // The directory is new, so s.ini does not exist yet; a context is expected all the same.
    conf_ctx* c = conf_load_imp(p.c_str(), 1);
    ASSERT_NE(c, nullptr);
    const std::vector<std::pair<const char*, const char*>> vals = {
        {"plain", "v"}, {"semi", "a ; b"}, {"blank", "  both  "}, {"dq", "\"x\""}, {"sq", "'x'"},
        {"bs", "end\\"}, {"empty", ""}, {"eq", "a=b"},
    };
    for (const auto& [k, v] : vals) ASSERT_EQ(c->drv->set(c->handle, "s", k, v), 0);
    ASSERT_EQ(c->drv->save(c->handle), 0);
    // The first context is released before the reload, so the values checked below come from the
    // file and not from memory.
    conf_free(c);
    c = conf_load(p.c_str());
    ASSERT_NE(c, nullptr);
    // The default "absent" tells a lost key from the key "empty", whose value must come back as
    // "".
    for (const auto& [k, v] : vals) EXPECT_STREQ(conf_get_str(c, "s", k, "absent"), v) << k;
    conf_free(c);
}

TEST_F(IniSave, OpenFailureAndWriteFailureGiveMinusOne) {
    const std::string p = dir_ + "/w.ini";
    std::string text = "[s]\n";
    // Gives 26,894 bytes with the section line, far over the 1000-byte limit set in the child
    // below.
    for (int i = 0; i < 2000; i++) text += "key" + std::to_string(i) + "=value\n";
    write_all(p, text);
    conf_ctx* c = conf_load(p.c_str());
    ASSERT_NE(c, nullptr);
    // A file-size limit in a child: the writes fail with EFBIG.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGXFSZ ends the process; ignored, it lets the write return an
        // error that save can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &rl);
        // The child reports through its exit code, 0 when save gave -1. _exit skips the exit
        // handlers and stream flushing inherited from the test process.
        _exit(c->drv->save(c->handle) == -1 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // A path whose directory is gone cannot be opened... its directory is a file here.
    static_cast<ini_conf*>(c->handle)->path[0] = '\0';
    // The new path comes from os_strdup, to match the os_free used on the old one. Since w.ini is
    // a regular file, nothing below it can be opened.
    os_free(static_cast<ini_conf*>(c->handle)->path);
    static_cast<ini_conf*>(c->handle)->path = os_strdup((p + "/below.ini").c_str());
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(c->drv->save(c->handle), -1);
    }
    conf_free(c);
}

TEST_F(IniSave, LineThatWouldNotLoadAgainIsNotWritten) {
    // Without sections a key is written as TAB, key, " = ", value: 3 characters more.
    const std::string p = dir_ + "/long.ini";
    // The line loaded has 2 + 1020 = 1022 characters; written back it would have 1 + 1 + 3 + 1020
    // = 1025.
    write_all(p, "k=" + std::string(1020, 'v') + "\n");
    conf_ctx* c = conf_load(p.c_str());
    ASSERT_NE(c, nullptr);
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(c->drv->save(c->handle), -1);
        EXPECT_TRUE(cap.contains("too long to load again"));
    }
    conf_free(c);
    // The refused save must leave the old file as it was, with no byte-order mark added and
    // nothing cut off.
    EXPECT_EQ(read_all(p), "k=" + std::string(1020, 'v') + "\n");
}

TEST(IniDump, WritesTheSaveFormatToStandardOutput) {
    conf_ctx* c = conf_load_str("[a]\nx = 1\n", 0);
    ASSERT_NE(c, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c->drv->dump(c->handle), 0);
    // Same layout as a saved file, including the blank line after the section, but without the
    // byte-order mark that save puts first.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a]\nx=1\n\n");
    conf_free(c);
}

}  // namespace
