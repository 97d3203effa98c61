// Ini loader: one small text per case and the entries it must give (slot order), or a failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libconf/ini/ini.h"
#include "libpal/basic/pal_mem.h"
#include "support/zqtest.h"

namespace {

// One entry as "key=value" ("key" alone for a NULL value, i.e. a section), tab shown as "|".
std::vector<std::string> entries(const dictionary* d) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < d->size; i++) {
        // Freed slots have a NULL key and are left out, so positions in the result can be lower
        // than slot numbers.
        if (d->key[i] == nullptr) continue;
        std::string k = d->key[i];
        for (char& c : k)
            if (c == '\t') c = '|';
        // The two forms keep a section "s" apart from a key with an empty value, which shows as
        // "s|k=".
        out.push_back(d->val[i] == nullptr ? k : k + "=" + d->val[i]);
    }
    return out;
}

// When ok is false the loader must return NULL and want is not looked at. An unset tail means that
// the text after the last entry is not checked for that case.
struct load_case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> want;  // entries in slot order
    std::optional<std::string> tail = std::nullopt;
};

// The line has n characters including "k=" but no newline: line_of(1022) holds 1020 times c. n
// must be at least 2, because n - 2 is unsigned and would wrap.
std::string line_of(size_t n, char c = 'v') {
    std::string s = "k=";
    s.append(n - 2, c);
    return s;
}

const std::vector<load_case>& cases() {
    // The length cases pin one limit: a line may hold 1023 characters with its newline counted. So
    // 1022 plus newline loads and 1023 plus newline fails, while a last line without newline may
    // have 1023 but not 1024. A carriage return before the newline is not counted, as the 1022
    // case with CRLF shows. In the merge case x keeps its first slot with the new value 3, and z
    // goes after the entries of b although it belongs to a. The NUL case gives its length, 10,
    // because a plain literal would end at the NUL.
    static const std::vector<load_case> c = {
        {"double_quotes_keep_semicolon", "[s]\nk = \"a ; b\" ; note\n", true, {"s", "s|k=a ; b"}},
        {"single_quotes", "[s]\nk = ' x '\n", true, {"s", "s|k= x "}},
        {"missing_closing_quote", "[s]\nk = \"abc\n", true, {"s", "s|k=abc"}},
        {"two_double_quotes_empty", "[s]\nk = \"\"\n", true, {"s", "s|k="}},
        {"two_single_quotes_empty", "[s]\nk=''\n", true, {"s", "s|k="}},
        {"equals_with_nothing", "[s]\nk =\nj=   \n", true, {"s", "s|k=", "s|j="}},
        {"value_beginning_with_semicolon", "[s]\nk = ;c\nj=#c\n", true, {"s", "s|k=", "s|j="}},
        {"value_cut_at_semicolon_and_hash", "[s]\na = v ; n\nb = w#x\n", true, {"s", "s|a=v", "s|b=w"}},
        {"value_keeps_equals", "[s]\na = b=c\n", true, {"s", "s|a=b=c"}},
        {"comments_and_blanks", "# c1\n\n[s]\n; c2\nk=1\n\n", true, {"s", "s|k=1"}, std::string("\n")},
        {"line_without_equals_skipped", "[s]\njunk\n=v\nk=1\n", true, {"s", "s|k=1"}},
        {"continuation_into_key", "[s]\nk = b\\\n   c\n", true, {"s", "s|k=b   c"}},
        {"continuation_into_comment", "[s]\n# a\\\nk=1\nj=2\n", true, {"s", "s|j=2"}},
        {"continuation_at_end_of_input", "[s]\nk = a\\", true, {"s", "s|k=a"}},
        {"continuation_at_end_after_newline", "[s]\nk = a\\\n", true, {"s", "s|k=a"}},
        {"line_1022_with_newline", "[s]\n" + line_of(1022) + "\n", true, {"s", "s|" + line_of(1022)}},
        {"line_1023_with_newline_too_long", "[s]\n" + line_of(1023) + "\n", false, {}},
        {"line_1023_last_without_newline", "[s]\n" + line_of(1023), true, {"s", "s|" + line_of(1023)}},
        {"line_1024_last_too_long", "[s]\n" + line_of(1024), false, {}},
        {"line_1022_last_without_newline", "[s]\n" + line_of(1022), true, {"s", "s|" + line_of(1022)}},
        {"line_1100_last_without_newline_too_long", "[s]\n" + line_of(1100), false, {}},
        {"line_1100_too_long", "[s]\n" + line_of(1100) + "\nj=1\n", false, {}},
        {"crlf_lines", "[s]\r\nk = v\r\n\r\nj=w\r\n", true, {"s", "s|k=v", "s|j=w"}},
        {"crlf_1022_line", "[s]\r\n" + line_of(1022) + "\r\n", true, {"s", "s|" + line_of(1022)}},
        {"bom_before_section", "\xEF\xBB\xBF[s]\nk=1\n", true, {"s", "s|k=1"}},
        {"nul_byte_fails", std::string("[s]\nk=a\0b\n", 10), false, {}},
        {"duplicate_section_and_key_merge",
         "[a]\nx=1\n[b]\ny=2\n[a]\nx=3\nz=4\n",
         true,
         {"a", "a|x=3", "b", "b|y=2", "a|z=4"}},
        {"keys_before_any_section", "k = 1\n[s]\nj=2\n", true, {"|k=1", "s", "s|j=2"}},
        {"names_differing_in_case", "[S]\nK=1\n[s]\nk=2\n", true, {"S", "S|K=1", "s", "s|k=2"}},
        {"section_name_trimmed_and_cut", "[  a b ]\n[c]d]\n", true, {"a b", "c"}},
        {"section_name_with_tab_skipped", "[a\tb]\nk=1\n", true, {"|k=1"}},
        {"empty_section_name", "[]\nk=1\n", true, {"", "|k=1"}},
        {"one_char_line_is_blank", "[s]\nk=1\nx", true, {"s", "s|k=1"}, std::string("\n")},
    };
    return c;
}

TEST(IniLoad, Table) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        testing::internal::CaptureStderr();
        // The size is passed separately, so the text with a NUL byte reaches the loader whole.
        dictionary* d = iniparser_load_buf(c.text.data(), c.text.size(), "t");
        // The capture is closed before the ASSERT can leave the function; GoogleTest allows one
        // stderr capture at a time, and an open one would break the next test that starts its own.
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(d != nullptr, c.ok);
        if (d == nullptr) continue;
        EXPECT_EQ(entries(d), c.want);
        if (c.tail.has_value()) {
            ASSERT_NE(d->tail, nullptr);
            EXPECT_EQ(std::string(d->tail), *c.tail);
        }
        dictionary_del(d);
    }
}

// Comment and blank lines are collected and stored with the entry that follows them. The slots
// here are 0 for s, 1 for its key k and 2 for t, so the blank line before [t] is comment 2. Text
// with no entry after it goes to tail.
TEST(IniLoad, CommentsAttachToTheNextEntry) {
    const std::string text = "# top\n\n[s]\n; about k\nk=1\n\n[t]\n# end\n";
    dictionary* d = iniparser_load_buf(text.data(), text.size(), "t");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->comment[0], "# top\n\n");
    EXPECT_STREQ(d->comment[1], "; about k\n");
    EXPECT_STREQ(d->comment[2], "\n");
    EXPECT_STREQ(d->tail, "# end\n");
    dictionary_del(d);
}

// The second line has no equals sign, so it is skipped and the load still succeeds. The log may
// name the line number but must not repeat the text, which could hold a password.
TEST(IniLoad, SyntaxErrorShowsTheLineNumberOnly) {
    zqtest::LogCapture cap;
    // The level is lowered to verbose so that the check for the secret also covers the most
    // detailed messages.
    cap.set_level(LOG2_VERB);
    const std::string text = "[s]\npassword secret-value\n";
    dictionary* d = iniparser_load_buf(text.data(), text.size(), "t");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(cap.contains("syntax error in (2):"));
    EXPECT_FALSE(cap.contains("secret-value"));
    dictionary_del(d);
}

// Unlike a line without an equals sign, a line over the limit makes the whole load fail, and the
// message is logged at error level.
TEST(IniLoad, TooLongLineIsReported) {
    zqtest::LogCapture cap;
    const std::string text = "[s]\n" + line_of(1100) + "\n";
    EXPECT_EQ(iniparser_load_buf(text.data(), text.size(), "t"), nullptr);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "input line too long in (2): "));
}

// The loop stops at the first size above INI_MAX_INPUT, so the text is over the limit by at most
// one 35-byte line. Both the sized and the NUL-terminated entry point must refuse it.
TEST(IniLoad, InputOverOneMebibyteFails) {
    std::string text = "[s]\n";
    while (text.size() <= INI_MAX_INPUT) text += "k=0123456789abcdef0123456789abcdef\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(iniparser_load_buf(text.data(), text.size(), "t"), nullptr);
    EXPECT_EQ(iniparser_load_str(text.c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("larger than"), std::string::npos);
}

// Gives each test its own temporary directory, which TearDown removes with all that the test put
// in it.
class IniFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ini_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Writes the text by its size, so NUL bytes reach the file, and returns the full path for use
    // directly in a load call.
    std::string put(const char* name, const std::string& text) {
        std::string p = dir_ + "/" + name;
        FILE* f = fopen(p.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return p;
    }
    std::string dir_;
};

// Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
// loader must therefore turn down anything but a regular file without waiting. Both the ini loader
// and the general conf loader are tried on each path.
TEST_F(IniFiles, FifoDeviceAndDirectoryAreRefusedWithoutWaiting) {
    const std::string fifo = dir_ + "/pipe.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sub = dir_ + "/sub.ini";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    for (const std::string& p : {fifo, sub, std::string("/dev/null")}) {
        SCOPED_TRACE(p);
        const auto t0 = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_EQ(iniparser_load(p.c_str()), nullptr);
        EXPECT_EQ(conf_load(p.c_str()), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("iniparser: cannot open"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
}

TEST_F(IniFiles, FileOverOneMebibyteAndNulByteFail) {
    std::string big = "[s]\n";
    // With the 4 bytes of the section line the file is INI_MAX_INPUT + 4 bytes long, just over the
    // limit.
    big.append(INI_MAX_INPUT, '#');
    testing::internal::CaptureStderr();
    EXPECT_EQ(iniparser_load(put("big.ini", big).c_str()), nullptr);
    // The length 8 is explicit so that the NUL after "k=" and the newline behind it are part of
    // the text.
    EXPECT_EQ(iniparser_load(put("nul.ini", std::string("[s]\nk=\0\n", 8)).c_str()), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("larger than"), std::string::npos);
    EXPECT_NE(err.find("NUL byte"), std::string::npos);
}

TEST_F(IniFiles, DatNamesAreRefusedBeforeReading) {
    // A FIFO would block a reader: the refusal must come from the name alone.
    const std::string fifo = dir_ + "/x.DAT";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(conf_load(fifo.c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("iniparser: cannot open"), std::string::npos);
}

// A file is matched to the ini driver by its name ending, with case ignored. The probe returns 0
// for a match and 1 for none, and the ending must be last: "x.ini.bak" does not match.
TEST_F(IniFiles, ProbeByName) {
    const std::string up = put("A.INI", "[s]\nk=1\n");
    conf_ctx* c = conf_load(up.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(conf_get_str(c, "s", "k", "d"), "1");
    conf_free(c);
    // The content is valid ini, so the name alone causes the NULL. No message is printed here, in
    // contrast to a ".DAT" name.
    const std::string txt = put("a.txt", "[s]\nk=1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(conf_load(txt.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const char* n : {"x.zqi", "x.inf", "x.cfg", "x.Ini"}) EXPECT_EQ(ini_conf_probe(n), 0) << n;
    EXPECT_EQ(ini_conf_probe("x.ini.bak"), 1);
}

// A requested size of 0 gives 128 slots. Filling them and freeing 10 leaves 118 entries; the 172
// keys from 128 to 299 bring that to 290, which no longer fits in 256 slots, so the size ends at
// 512.
TEST(IniDict, GrowthPast128And256WithFreedSlots) {
    dictionary* d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 128u);
    for (int i = 0; i < 128; i++) ASSERT_EQ(dictionary_set(d, ("k" + std::to_string(i)).c_str(), "v", nullptr), 0);
    // Free some slots, then fill past 128 and 256.
    for (int i = 10; i < 20; i++) ASSERT_EQ(dictionary_unset(d, ("k" + std::to_string(i)).c_str()), 0);
    // Removing an absent key returns -1 and must not lower n again.
    EXPECT_EQ(dictionary_unset(d, "k10"), -1);
    EXPECT_EQ(d->n, 118);
    for (int i = 128; i < 300; i++)
        ASSERT_EQ(dictionary_set(d, ("k" + std::to_string(i)).c_str(), std::to_string(i).c_str(), nullptr), 0);
    EXPECT_EQ(d->n, 290);
    EXPECT_EQ(d->size, 512u);
    // Growth must carry over the old entries and must not bring back the ten removed keys.
    for (int i = 0; i < 300; i++) {
        const std::string k = "k" + std::to_string(i);
        const char* v = dictionary_get(d, k.c_str(), nullptr);
        if (i >= 10 && i < 20)
            EXPECT_EQ(v, nullptr) << k;
        else
            EXPECT_NE(v, nullptr) << k;
    }
    EXPECT_STREQ(dictionary_get(d, "k299", nullptr), "299");
    dictionary_del(d);
}

TEST(IniDict, FreedSlotNeverMatchesAndEmptyKeyIsAKey) {
    dictionary* d = dictionary_new(0);
    // The empty key hashes to 0, like a freed slot.
    ASSERT_EQ(dictionary_set(d, "a", "1", nullptr), 0);
    ASSERT_EQ(dictionary_unset(d, "a"), 0);
    // The freed slot has the same hash as the empty key, so a lookup that compared hashes alone
    // would wrongly hit it.
    EXPECT_STREQ(dictionary_get(d, "", "none"), "none");
    // Once stored, the empty string is found like other keys, so "no key" has to be told by a NULL
    // pointer and not by an empty text.
    ASSERT_EQ(dictionary_set(d, "", "e", nullptr), 0);
    EXPECT_STREQ(dictionary_get(d, "", "none"), "e");
    dictionary_del(d);
}

TEST(IniDict, HashOfKnownTexts) {
    EXPECT_EQ(dictionary_hash(""), 0u);
    EXPECT_EQ(dictionary_hash(nullptr), 0u);
    // h = ((('a') * 1025) ^ (>>6)) then the final mix, by hand.
    uint32_t h = 97u * 1025u;
    h ^= h >> 6;
    h *= 9u;
    h ^= h >> 11;
    h *= 32769u;
    EXPECT_EQ(dictionary_hash("a"), h);
    // Bytes are taken as signed.
    uint32_t g = static_cast<uint32_t>(-1) * 1025u;
    g ^= g >> 6;
    g *= 9u;
    g ^= g >> 11;
    g *= 32769u;
    EXPECT_EQ(dictionary_hash("\xff"), g);
}

// Runs the conf getters and the driver calls on one context in sequence. Later checks depend on
// the changes made before them, so the order of the steps matters.
TEST(IniConf, GettersSettersAndSectionOperations) {
    conf_ctx* c = conf_load_str("top=0\n[s]\nk = 5\ne =\nname = x\n[t]\nq=1\n", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(conf_get_int(c, "s", "k", 9), 5);
    // A key with an empty value counts as present and reads as 0; the default 9 is returned when
    // the key is missing.
    EXPECT_EQ(conf_get_int(c, "s", "e", 9), 0);
    EXPECT_EQ(conf_get_int(c, "s", "missing", 9), 9);
    // Keys written before the first section are found under the empty section name.
    EXPECT_STREQ(conf_get_str(c, "", "top", "d"), "0");
    EXPECT_EQ(conf_has_section(c, "s"), 1);
    EXPECT_EQ(conf_has_section(c, "S"), 0);
    void* h = c->handle;
    // Setting a key to the text it already holds.
    ASSERT_EQ(c->drv->set(h, "s", "name", conf_get_str(c, "s", "name", nullptr)), 0);
    EXPECT_STREQ(conf_get_str(c, "s", "name", nullptr), "x");
    // Setting NULL makes both getters return their default, but the key is not removed: the key
    // list of s below still counts three, k, e and name.
    ASSERT_EQ(c->drv->set(h, "s", "name", nullptr), 0);
    EXPECT_STREQ(conf_get_str(c, "s", "name", "dflt"), "dflt");
    EXPECT_EQ(conf_get_int(c, "s", "name", 7), 7);
    // Setting a key in an unknown section creates that section too.
    ASSERT_EQ(c->drv->set(h, "new", "a", "b"), 0);
    EXPECT_EQ(conf_has_section(c, "new"), 1);

    str_vector* secs = c->drv->sections(h);
    // The sections are s, t and new, in the order they were added. The NULL value of name does not
    // make it count as a section.
    ASSERT_EQ(secs->count, 3u);
    EXPECT_STREQ(secs->items[0], "s");
    EXPECT_STREQ(secs->items[2], "new");
    str_vector_delete(secs);
    str_vector* keys = c->drv->keys(h, "s");
    ASSERT_EQ(keys->count, 3u);
    EXPECT_STREQ(keys->items[0], "k");
    str_vector_delete(keys);
    // An unknown section gives an empty vector and not NULL, and the caller deletes it like a
    // filled one.
    keys = c->drv->keys(h, "absent");
    EXPECT_EQ(keys->count, 0u);
    str_vector_delete(keys);

    EXPECT_EQ(c->drv->del_key(h, "s", "k"), 0);
    EXPECT_EQ(c->drv->del_key(h, "s", "k"), -1);
    {
        zqtest::LogCapture cap;
        // The target t exists, so the rename is refused with -1 and s stays as it was. A missing
        // source gives -2 instead, as the next call shows.
        EXPECT_EQ(c->drv->rename_section(h, "s", "t"), -1);
        EXPECT_TRUE(cap.contains("nsec=t exist error"));
    }
    EXPECT_EQ(c->drv->rename_section(h, "nope", "u"), -2);
    EXPECT_EQ(c->drv->rename_section(h, "s", "u"), 0);
    // The keys move with the section: e is found under u with its empty value, not the default.
    EXPECT_STREQ(conf_get_str(c, "u", "e", "d"), "");
    EXPECT_EQ(conf_has_section(c, "s"), 0);
    EXPECT_EQ(c->drv->del_section(h, "u"), 0);
    EXPECT_EQ(c->drv->del_section(h, "u"), -2);
    // Deleting a section takes its keys along, while the entries of t stay.
    EXPECT_EQ(conf_get_str(c, "u", "e", nullptr), nullptr);
    EXPECT_STREQ(conf_get_str(c, "t", "q", nullptr), "1");
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(c->drv->rename_key(h, "t", "q", "r"), 0);
        EXPECT_TRUE(cap.contains("noimpl"));
    }
    EXPECT_STREQ(conf_get_str(c, "t", "q", nullptr), "1");
    // A text has no path to save to.
    EXPECT_EQ(c->drv->save(h), -1);
    conf_free(c);
}

// Section, tab and key make 1101 characters. Cut to 1024 they would leave 1000 + 1 + 23, which is
// just the key of the "short" entry, so a lookup that shortened its key would return "short" where
// "long" is expected.
TEST(IniConf, LongLookupKeysAreNeverCut) {
    const std::string sec(1000, 's');
    const std::string key(100, 'k');
    // An entry whose key is what a cut at 1024 characters would leave.
    const std::string cut = key.substr(0, 1024 - sec.size() - 1);
    const std::string text = "[" + sec + "]\n" + cut + "=short\n" + key + "=long\n";
    conf_ctx* c = conf_load_str(text.c_str(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(conf_get_str(c, sec.c_str(), key.c_str(), "d"), "long");
    EXPECT_STREQ(conf_get_str(c, sec.c_str(), cut.c_str(), "d"), "short");
    // A key far longer than a line of input can hold must simply be reported as missing, through
    // the default.
    const std::string huge(9000, 'h');
    EXPECT_STREQ(conf_get_str(c, sec.c_str(), huge.c_str(), "d"), "d");
    conf_free(c);
}

}  // namespace
