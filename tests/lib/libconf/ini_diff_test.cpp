// Differential test of the ini loader: random files from the grammar shared with Python's
// configparser and crudini; every section, key and value must agree with both.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libconf/ini/ini.h"

namespace {

// Returns what the shell command wrote to stdout, or an empty string if popen fails. A non-zero
// exit status is recorded as a test failure, but the text read so far is still returned and the
// test goes on.
std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// A closing newline adds no empty last entry: "a\nb\n" gives two lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// This loader's reading, in the generator's format: "[section]", then "section TAB key TAB value".
std::vector<std::string> ours(const std::string& path) {
    std::vector<std::string> out;
    dictionary* d = iniparser_load(path.c_str());
    if (d == nullptr) return {"load failed"};
    for (uint64_t i = 0; i < d->size; i++) {
        const char* s = d->key[i];
        // A section is stored as a key with a NULL value, so freed slots and ordinary keys are
        // passed over here.
        if (s == nullptr || d->val[i] != nullptr) continue;
        out.push_back("[" + std::string(s) + "]");
        // The tab ends the section name, so section "a" does not pick up the keys of "ab". The
        // inner loop scans the whole table because a section reopened later in the file has keys
        // in slots after those of other sections.
        const std::string prefix = std::string(s) + "\t";
        for (uint64_t j = 0; j < d->size; j++) {
            const char* k = d->key[j];
            if (k != nullptr && std::string(k).starts_with(prefix))
                out.push_back(std::string(k) + "\t" + (d->val[j] != nullptr ? d->val[j] : ""));
        }
    }
    dictionary_del(d);
    return out;
}

// crudini's "[ section ] key = value" lines ("[ section ] key" for an empty value).
std::vector<std::string> crudini(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : split_lines(run("crudini --get --format=lines '" + path + "'"))) {
        const size_t close = l.find(" ] ");
        if (l.rfind("[ ", 0) == 0 && close == std::string::npos && l.ends_with(" ]")) continue;  // a section without keys
        if (l.rfind("[ ", 0) != 0 || close == std::string::npos) {
            // A line of unknown shape is kept with a mark, so the comparison fails and shows it
            // instead of losing it.
            out.push_back("unparsed: " + l);
            continue;
        }
        // For "[ s ] k = v" close is 3, so the section is the one character at 2 and the rest
        // starts at 6. The first " = " splits key from value, which leaves a later " = " inside
        // the value.
        const std::string sec = l.substr(2, close - 2);
        const std::string rest = l.substr(close + 3);
        const size_t eq = rest.find(" = ");
        out.push_back(sec + "\t" + (eq == std::string::npos ? rest + "\t" : rest.substr(0, eq) + "\t" + rest.substr(eq + 3)));
    }
    return out;
}

TEST(IniDiff, AgreesWithConfigparserAndCrudini) {
    char tmpl[] = "/tmp/ini_diff_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const int count = 40;
    run("python3 '" ZQ_SOURCE_DIR "/tests/lib/libconf/ini_diff_gen.py' '" + dir + "' " + std::to_string(count) + " 20261219");
    int keys_seen = 0;
    for (int i = 0; i < count; i++) {
        const std::string ini = dir + "/f" + std::to_string(i) + ".ini";
        SCOPED_TRACE(ini);
        std::ifstream wf(dir + "/f" + std::to_string(i) + ".want");
        std::stringstream ss;
        ss << wf.rdbuf();
        const std::vector<std::string> want = split_lines(ss.str());
        // A .want file that could not be read gives no lines, and two empty results must not pass
        // as agreement.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(ours(ini), want);
        // The crudini reader drops sections without keys and has no separate section lines, so it
        // is compared with the key lines alone.
        std::vector<std::string> want_keys;
        for (const std::string& l : want)
            if (l.front() != '[') want_keys.push_back(l);
        keys_seen += static_cast<int>(want_keys.size());
        EXPECT_EQ(crudini(ini), want_keys);
    }
    // Guards against generated files that hold almost no keys, which would agree without testing
    // much.
    EXPECT_GT(keys_seen, 100);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
