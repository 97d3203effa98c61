// Login forms against outside oracles: the challenge key against `sha1sum` over the same bytes,
// and the "{SHA}" form against `openssl dgst -sha1 -binary | base64`.
#include <gtest/gtest.h>

#include <string>

#include "libpwd/pwd.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// Runs a shell pipeline with its input written to a file first; the trimmed first line.
std::string oracle(const std::string& input, const std::string& pipeline) {
    zqtest::TempDir dir;
    const std::string path = dir.file("in");
    zqtest::write_file(path, input);
    std::string out;
    EXPECT_EQ(zqtest::run_capture("< " + path + " " + pipeline, &out), 0) << pipeline;
    const size_t cut = out.find_first_of(" \n");
    return cut == std::string::npos ? out : out.substr(0, cut);
}

TEST(LibPwd, ChallengeKeyMatchesSha1sum) {
    struct key_case {
        const char* user;
        const char* password;
        const char* challenge;
    } cases[] = {
        {"u", "p", "c"},  // the 5-byte prefix + "upc"
        {"operator", "S3cr3t-Pa55!", "0123456789abcdefghijklmnopqrstuv"},
        {nullptr, nullptr, "only-challenge"},  // absent user and password count as empty
        {"user", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        char key[LIBPWD_KEY_SIZE];
        ASSERT_EQ(libpwd_build_key(c.user, c.password, c.challenge, key, sizeof(key)), 0);
        const std::string input = std::string(LIBPWD_KEY_PREFIX) + (c.user ? c.user : "") +
                                  (c.password ? c.password : "") + c.challenge;
        EXPECT_EQ(std::string(key), oracle(input, "sha1sum"));
        EXPECT_EQ(std::string(key).size(), 40u);
    }
    EXPECT_EQ(std::string(LIBPWD_KEY_PREFIX).size(), 5u);
    char small[40];
    EXPECT_EQ(libpwd_build_key("u", "p", "c", small, sizeof(small)), -1);
}

TEST(LibPwd, ShaFormMatchesOpenssl) {
    for (const char* pw : {"p", "S3cr3t-Pa55!", "a much longer password with spaces and ünïcode"}) {
        SCOPED_TRACE(pw);
        char out[LIBPWD_SHA_FORM_SIZE];
        ASSERT_EQ(libpwd_sha_form(pw, out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), "{SHA}" + oracle(pw, "openssl dgst -sha1 -binary | base64"));
        EXPECT_EQ(std::string(out).size(), 33u);
    }
    char out[LIBPWD_SHA_FORM_SIZE] = "junk";
    ASSERT_EQ(libpwd_sha_form("", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(libpwd_sha_form(nullptr, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
}

// The verbose line names the user and the challenge, never the password or the key.
TEST(LibPwd, LogsNoSecret) {
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    char key[LIBPWD_KEY_SIZE];
    ASSERT_EQ(libpwd_build_key("alice", "Tr0ub4dor-Unique", "chal-123", key, sizeof(key)), 0);
    EXPECT_TRUE(cap.contains("alice"));
    EXPECT_TRUE(cap.contains("chal-123"));
    EXPECT_FALSE(cap.contains("Tr0ub4dor-Unique"));
    EXPECT_FALSE(cap.contains(key));
}

}  // namespace
