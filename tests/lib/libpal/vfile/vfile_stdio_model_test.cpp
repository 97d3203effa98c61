// glibc stdio as the model of the vfile: one random sequence of writes, reads, character reads
// and push-backs, line reads, seeks, tells and flushes runs on a real file through a vfile and
// on a twin file through a FILE*; every result, the end-of-file and error flags and the final
// bytes must agree.
//
// The data never holds CR (the vfile's line reads turn a final CR LF into LF, stdio keeps it)
// and never starts with a byte-order mark (text-mode vfiles skip it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/vfile/pal_vfile.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

using zqtest::read_file;
using zqtest::write_file;

// Ideal semantics as a plain string and a position: what a caller of either stream expects.
struct RefFile {
    std::string data;
    uint64_t pos = 0;
    bool eof = false;
    bool append = false;

    uint64_t write(const std::string& d)
    {
        if (append)
            pos = data.size();
        if (data.size() < pos + d.size())
            data.resize(pos + d.size(), '\0');
        memcpy(&data[pos], d.data(), d.size());
        pos += d.size();
        return d.size();
    }
    uint64_t read(char* out, uint64_t n)
    {
        if (eof)
            return 0;
        const uint64_t avail = pos < data.size() ? data.size() - pos : 0;
        const uint64_t k = std::min(n, avail);
        memcpy(out, data.data() + pos, k);
        pos += k;
        if (k < n)
            eof = true;
        return k;
    }
    const char* gets(char* out, int32_t n)
    {
        if (n <= 0)
            return nullptr;
        if (n == 1) {
            out[0] = '\0';
            return out;
        }
        if (eof)
            return nullptr;
        uint64_t k = 0;
        while (k < static_cast<uint64_t>(n) - 1) {
            if (pos >= data.size()) {
                eof = true;
                break;
            }
            const char c = data[pos++];
            out[k++] = c;
            if (c == '\n')
                break;
        }
        out[k] = '\0';
        return k == 0 ? nullptr : out;
    }
    int seek(int64_t off, int whence)
    {
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos)
                                                                          : static_cast<int64_t>(data.size());
        if (base + off < 0)
            return -1;
        pos = static_cast<uint64_t>(base + off);
        eof = false;
        return 0;
    }
};

class Model {
public:
    Model(uint64_t seed, const std::string& dir) : rng_(seed), dir_(dir) {}

    // Sizes mostly small, sometimes around or beyond the vfile's buffer.
    uint64_t pick_len()
    {
        const uint64_t r = rng_() % 100;
        if (r < 70)
            return 1 + rng_() % 64;
        if (r < 90)
            return 65 + rng_() % 5000;
        return 5000 + rng_() % (VFILE_BUF_SIZE + 150000);
    }

    std::string pick_data(uint64_t n)
    {
        std::string s(n, '\0');
        for (auto& c : s) {
            const uint64_t r = rng_() % 24;
            uint8_t b = r == 0 ? '\n' : static_cast<uint8_t>(rng_());
            if (b == '\r')
                b = 'r';
            c = static_cast<char>(b);
        }
        return s;
    }

    // legal: a positioning call (seek by 0 from the current position) on every stream when the
    // direction changes between input and output, as C requires of stdio; then glibc is a valid
    // model and all three must agree. Otherwise the sequence runs as drawn and only the vfile and
    // the reference are compared (glibc is not bound to anything there).
    void run(const char* mode, uint64_t initial, int ops, bool legal)
    {
        const std::string pv = dir_ + "/v.bin";
        const std::string ps = dir_ + "/s.bin";
        std::string init = pick_data(initial);
        if (!init.empty() && static_cast<uint8_t>(init[0]) == 0xEF)
            init[0] = 'x';
        write_file(pv, init);
        write_file(ps, init);
        vfile* v = zqfile_fopen(pv.c_str(), mode);
        FILE* s = legal ? fopen(ps.c_str(), mode) : nullptr;
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(!legal || s != nullptr);
        RefFile ref;
        ref.data = mode[0] == 'w' ? "" : init;
        ref.append = mode[0] == 'a';

        enum { none, input, output } dir = none;
        auto turn = [&](int want) {
            if (legal && dir != none && dir != want) {
                ASSERT_EQ(zqfile_fseek(v, 0, SEEK_CUR), 0) << trace("turn");
                ASSERT_EQ(fseeko(s, 0, SEEK_CUR), 0) << trace("turn");
                ref.seek(0, SEEK_CUR);
                history_.push_back("turn");
            }
            dir = static_cast<decltype(dir)>(want);
        };

        int last_getc = EOF;  // the character of the previous op when it was a getc
        for (int i = 0; i < ops; ++i) {
            std::ostringstream what;
            const uint64_t op = rng_() % 100;
            const int prev_getc = last_getc;
            last_getc = EOF;
            if (op < 22) {
                const std::string d = pick_data(pick_len());
                what << "write " << d.size();
                turn(output);
                const uint64_t rv = zqfile_fwrite(d.data(), 1, d.size(), v);
                ASSERT_EQ(rv, ref.write(d)) << trace(what.str());
                if (legal) {
                    ASSERT_EQ(rv, fwrite(d.data(), 1, d.size(), s)) << trace(what.str());
                }
            } else if (op < 40) {
                const uint64_t n = pick_len();
                what << "read " << n;
                turn(input);
                std::vector<char> bv(n), br(n), bs(n);
                const uint64_t rv = zqfile_fread(bv.data(), 1, n, v);
                const uint64_t rr = ref.read(br.data(), n);
                ASSERT_EQ(rv, rr) << trace(what.str());
                ASSERT_EQ(0, memcmp(bv.data(), br.data(), rr)) << trace(what.str());
                if (legal) {
                    ASSERT_EQ(rv, fread(bs.data(), 1, n, s)) << trace(what.str());
                    ASSERT_EQ(0, memcmp(bv.data(), bs.data(), rv)) << trace(what.str());
                }
            } else if (op < 52) {
                what << "getc";
                turn(input);
                unsigned char cv = 0;
                char cr = 0;
                const int rv = zqfile_fread(&cv, 1, 1, v) == 1 ? cv : EOF;
                const int rr = ref.read(&cr, 1) == 1 ? static_cast<unsigned char>(cr) : EOF;
                ASSERT_EQ(rv, rr) << trace(what.str());
                if (legal) {
                    ASSERT_EQ(rv, fgetc(s)) << trace(what.str());
                }
                last_getc = rv;
            } else if (op < 58) {
                if (prev_getc == EOF) {
                    --i;
                    continue;
                }
                // Push back the character just read; on the vfile: one step back.
                what << "ungetc " << prev_getc;
                ASSERT_EQ(zqfile_fseek(v, -1, SEEK_CUR), 0) << trace(what.str());
                ref.pos -= 1;
                ref.eof = false;
                if (legal) {
                    ASSERT_EQ(ungetc(prev_getc, s), prev_getc) << trace(what.str());
                }
            } else if (op < 72) {
                static const int32_t sizes[] = {0, 1, 2, 3, 17, 100, 5000, 300000};
                const int32_t n = sizes[rng_() % 8];
                what << "gets " << n;
                if (n >= 2)
                    turn(input);
                std::vector<char> bv(static_cast<size_t>(n) + 1), br(bv.size()), bs(bv.size());
                const char* rv = zqfile_fgets(bv.data(), n, v);
                const char* rr = ref.gets(br.data(), n);
                ASSERT_EQ(rv == nullptr, rr == nullptr) << trace(what.str());
                // Lines may hold NUL bytes: compare the whole room.
                if (rr != nullptr) {
                    ASSERT_EQ(0, memcmp(bv.data(), br.data(), static_cast<size_t>(n))) << trace(what.str());
                }
                if (legal) {
                    const char* rs = fgets(bs.data(), n, s);
                    ASSERT_EQ(rv == nullptr, rs == nullptr) << trace(what.str());
                    if (rs != nullptr) {
                        ASSERT_EQ(0, memcmp(bv.data(), bs.data(), static_cast<size_t>(n))) << trace(what.str());
                    }
                }
            } else if (op < 86) {
                const int whence = static_cast<int>(rng_() % 3);
                int64_t off = 0;
                if (whence == SEEK_SET)
                    off = static_cast<int64_t>(rng_() % 1200000);
                else if (whence == SEEK_CUR)
                    off = static_cast<int64_t>(rng_() % 600000) - 300000;
                else
                    off = -static_cast<int64_t>(rng_() % 700000) + 1000;
                what << "seek " << off << " " << whence;
                const int rv = zqfile_fseek(v, off, whence);
                ASSERT_EQ(rv, ref.seek(off, whence)) << trace(what.str());
                if (legal) {
                    ASSERT_EQ(rv, fseeko(s, off, whence)) << trace(what.str());
                }
                if (rv == 0)
                    dir = none;
            } else if (op < 94) {
                what << "tell";
                const int64_t tv = zqfile_ftell(v);
                ASSERT_EQ(tv, static_cast<int64_t>(ref.pos)) << trace(what.str());
                if (legal) {
                    ASSERT_EQ(tv, static_cast<int64_t>(ftello(s))) << trace(what.str());
                }
            } else {
                what << "flush";
                ASSERT_EQ(zqfile_fflush(v), 0) << trace(what.str());
                if (legal) {
                    ASSERT_EQ(fflush(s), 0) << trace(what.str());
                }
            }
            history_.push_back(what.str());
            while (history_.size() > 25)
                history_.pop_front();
            ASSERT_EQ(zqfile_feof(v), ref.eof ? 1 : 0) << trace(what.str());
            ASSERT_EQ(zqfile_ferror(v), 0) << trace(what.str());
            if (legal) {
                ASSERT_EQ(zqfile_feof(v), feof(s) ? 1 : 0) << trace(what.str());
                ASSERT_EQ(ferror(s), 0) << trace(what.str());
            }
        }
        ASSERT_EQ(zqfile_ftell(v), static_cast<int64_t>(ref.pos)) << trace("final tell");
        EXPECT_EQ(zqfile_close(v), 0);
        const std::string fv = read_file(pv);
        ASSERT_EQ(fv.size(), ref.data.size());
        ASSERT_TRUE(fv == ref.data) << "final bytes differ from the reference";
        if (legal) {
            EXPECT_EQ(fclose(s), 0);
            const std::string fs = read_file(ps);
            ASSERT_EQ(fv.size(), fs.size());
            ASSERT_TRUE(fv == fs) << "final bytes differ from stdio";
        }
    }

private:
    std::string trace(const std::string& op) const
    {
        std::string t = "failed at [" + op + "] after:";
        for (const auto& h : history_)
            t += " | " + h;
        return t;
    }

    std::mt19937_64 rng_;
    std::string dir_;
    std::deque<std::string> history_;
};

class VfileStdioModel : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vfile_model.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        unlink((dir_ + "/v.bin").c_str());
        unlink((dir_ + "/s.bin").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

void run_seeds(const char* mode, const std::string& dir, bool legal)
{
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("mode " + std::string(mode) + " seed " + std::to_string(seed));
        Model m(seed * 7919 + static_cast<uint64_t>(mode[0]) * 31 + strlen(mode) + (legal ? 0 : 5), dir);
        const uint64_t initial = mode[0] == 'w' ? 0 : (seed % 4 == 0 ? 0 : seed * 37003 % 700000);
        m.run(mode, initial, 300, legal);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// Sequences that are valid C: vfile, glibc and the reference agree.
TEST_P(VfileStdioModel, AgreesWithStdio)
{
    run_seeds(GetParam(), dir_, true);
}

// Any sequence, also input straight after output and output straight after input: the vfile
// reads and writes at the position it reports.
TEST_P(VfileStdioModel, AgreesWithReferenceOnAnySequence)
{
    run_seeds(GetParam(), dir_, false);
}

INSTANTIATE_TEST_SUITE_P(Modes, VfileStdioModel,
                         ::testing::Values("wb+", "rb+", "ab+", "w+", "r+", "a+"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             for (auto& c : n)
                                 c = c == '+' ? 'p' : c;
                             return n;
                         });

}  // namespace
