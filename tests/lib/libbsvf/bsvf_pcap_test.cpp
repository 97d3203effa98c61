// pcap writer and pcap log: header bytes, packets read back by capinfos and tshark, appends to
// empty, short, foreign and torn files, trimming, and the pcap log of the logger.
#include "libbsvf/bsvf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbsv/bsv.h"
#include "liblog/log2.h"
#include "libpal/mpcap/mpcap.h"
#include "libpal/string/pal_conv.h"
#include "support/zqtest.h"

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd)
{
    return zqtest::run_output(cmd + " 2>/dev/null");
}

std::vector<uint8_t> bytes_of(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put_bytes(const fs::path& p, const std::vector<uint8_t>& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One tshark line per packet: length, epoch time, payload hex.
std::vector<std::string> tshark_rows(const fs::path& p)
{
    std::vector<std::string> rows;
    std::stringstream ss(run("tshark -r '" + p.string() + "' -T fields -e frame.len -e frame.time_epoch -e data.data"));
    for (std::string l; std::getline(ss, l);)
        if (!l.empty())
            rows.push_back(l);
    return rows;
}

// A log record of len bytes with the given time fields; the rest is a counting pattern.
std::vector<uint8_t> record(int32_t len, uint64_t sec, uint32_t nsec, uint8_t seed = 0)
{
    std::vector<uint8_t> r(static_cast<size_t>(len));
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(seed + i);
    memcpy(r.data(), &sec, 8);
    memcpy(r.data() + 8, &nsec, 4);
    return r;
}

std::string hex(const uint8_t* p, size_t n)
{
    std::string s(2 * n + 1, '\0');
    str_bin_encode_hex(p, n, s.data(), s.size());
    s.resize(2 * n);
    return s;
}

class PcapTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zq_pcap_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(PcapTest, NewLogStartsWithTheHeaderAndPacketsReadBackInTshark)
{
    const fs::path p = dir_ / "a.pcap";
    bsvf_pcap* pc = bsvf_pcap_create(p.c_str(), BSV_TYPE_LOG);
    ASSERT_NE(pc, nullptr);
    const auto r1 = record(100, 1700000000, 500000000);
    const auto r2 = record(1470, 1700000001, 1000, 7);
    ASSERT_EQ(bsvf_pcap_write(pc, r1.data(), static_cast<int32_t>(r1.size())), 0);
    ASSERT_EQ(bsvf_pcap_write(pc, r2.data(), static_cast<int32_t>(r2.size())), 0);
    EXPECT_EQ(bsvf_pcap_write(pc, r1.data(), 0), 0);   // nothing written
    EXPECT_EQ(bsvf_pcap_write(pc, r1.data(), 12), -1);  // no packet without data
    bsvf_pcap_free(pc);

    const auto b = bytes_of(p);
    const uint8_t head[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x93, 0, 0, 0};
    ASSERT_GE(b.size(), 24u);
    EXPECT_EQ(0, memcmp(b.data(), head, 24));
    EXPECT_EQ(b.size(), 24u + 16 + 88 + 16 + 1458);

    const std::string info = run("capinfos -c -E '" + p.string() + "'");
    EXPECT_NE(info.find("Number of packets:   2"), std::string::npos) << info;
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
    const auto rows = tshark_rows(p);
    ASSERT_EQ(rows.size(), 2u);
    // The packet is the record after its 12 time bytes: it starts with the pid field.
    EXPECT_EQ(rows[0], "88\t1700000000.500000000\t" + hex(r1.data() + 12, 88));
    EXPECT_EQ(rows[1], "1458\t1700000001.000001000\t" + hex(r2.data() + 12, 1458));
}

TEST_F(PcapTest, AppendRecreatesShortFilesRefusesForeignOnesAndCutsATornRecord)
{
    const auto rec = record(60, 1700000100, 0);
    std::vector<uint8_t> valid;
    {
        const fs::path v = dir_ / "valid.pcap";
        bsvf_pcap* pc = bsvf_pcap_create(v.c_str(), BSV_TYPE_LOG);
        ASSERT_NE(pc, nullptr);
        bsvf_pcap_write(pc, rec.data(), 60);
        bsvf_pcap_free(pc);
        valid = bytes_of(v);
    }
    auto with = [&](std::vector<uint8_t> b, size_t off, std::vector<uint8_t> patch) {
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<long>(off));
        return b;
    };
    std::vector<uint8_t> torn = valid;
    const auto extra = std::vector<uint8_t>(valid.begin() + 24, valid.begin() + 24 + 30);  // header + part of data
    torn.insert(torn.end(), extra.begin(), extra.end());
    struct Case {
        const char* name;
        bool exists;
        std::vector<uint8_t> before;
        bool opens;
        int packets_after;  // after one more record; -1: file must be unchanged
    } cases[] = {
        {"missing", false, {}, true, 1},
        {"empty", true, {}, true, 1},
        {"shorter than a header", true, {1, 2, 3, 4, 5}, true, 1},
        {"whole records", true, valid, true, 2},
        {"torn last record", true, torn, true, 2},
        {"other link type", true, with(valid, 20, {1, 0, 0, 0}), false, -1},
        {"big-endian", true, with(valid, 0, {0xA1, 0xB2, 0xC3, 0xD4}), false, -1},
        {"nanosecond stamps", true, with(valid, 0, {0x4D, 0x3C, 0xB2, 0xA1}), false, -1},
    };
    for (const Case& c : cases) {
        const fs::path p = dir_ / "app.pcap";
        fs::remove(p);
        if (c.exists)
            put_bytes(p, c.before);
        bsvf_pcap* pc = bsvf_pcap_append(p.c_str(), BSV_TYPE_LOG);
        ASSERT_EQ(pc != nullptr, c.opens) << c.name;
        if (pc == nullptr) {
            EXPECT_EQ(bytes_of(p), c.before) << c.name << ": a user's file is left untouched";
            continue;
        }
        EXPECT_EQ(bsvf_pcap_write(pc, rec.data(), 60), 0);
        bsvf_pcap_free(pc);
        const std::string info = run("capinfos -c '" + p.string() + "'");
        EXPECT_NE(info.find("Number of packets:   " + std::to_string(c.packets_after)), std::string::npos)
            << c.name << "\n" << info;
        EXPECT_EQ(bytes_of(p).size(), 24u + static_cast<size_t>(c.packets_after) * (16 + 48)) << c.name;
    }
}

TEST_F(PcapTest, TrimKeepsRecordsFromTheFirstBoundaryPastHalfAndNeverTheNewest)
{
    const fs::path p = dir_ / "trim.pcap";
    bsvf_pcap* pc = bsvf_pcap_create(p.c_str(), BSV_TYPE_LOG);
    ASSERT_NE(pc, nullptr);
    // Full-size records (1458-byte packets, 1474 bytes each in the file) with a limit of 4096.
    for (int i = 0; i < 12; ++i) {
        const auto r = record(BSV_LOG_MAX, 1700000000 + static_cast<uint64_t>(i), 0, static_cast<uint8_t>(i));
        ASSERT_EQ(bsvf_pcap_write(pc, r.data(), BSV_LOG_MAX), 0);
        ASSERT_EQ(bsvf_pcap_set_fsize(pc, 4096), 0);
        EXPECT_LT(fs::file_size(p), 4096u + 1474);
    }
    bsvf_pcap_free(pc);
    auto rows = tshark_rows(p);
    ASSERT_GE(rows.size(), 1u);
    EXPECT_NE(rows.back().find("\t1700000011.000000000\t"), std::string::npos) << "the newest record is kept";
    // A limit below one record: the records from the first boundary past half stay, the
    // newest among them whole.
    pc = bsvf_pcap_append(p.c_str(), BSV_TYPE_LOG);
    ASSERT_NE(pc, nullptr);
    const auto r = record(BSV_LOG_MAX, 1700000099, 0, 99);
    bsvf_pcap_write(pc, r.data(), BSV_LOG_MAX);
    ASSERT_EQ(bsvf_pcap_set_fsize(pc, 1024), 0);
    bsvf_pcap_free(pc);
    rows = tshark_rows(p);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], "1458\t1700000099.000000000\t" + hex(r.data() + 12, 1458));
    EXPECT_EQ(fs::file_size(p), 24u + 2 * 1474);
}

TEST_F(PcapTest, SmallLimitTrimsToTheFirstBoundaryAtOrPastHalf)
{
    const fs::path p = dir_ / "small.pcap";
    bsvf_pcap* pc = bsvf_pcap_create(p.c_str(), BSV_TYPE_LOG);
    ASSERT_NE(pc, nullptr);
    // 100-byte records: 104 bytes each in the file.
    std::vector<std::vector<uint8_t>> recs;
    for (int i = 0; i < 39; ++i) {
        recs.push_back(record(100, 1700000000 + static_cast<uint64_t>(i), 0, static_cast<uint8_t>(i)));
        bsvf_pcap_write(pc, recs.back().data(), 100);
    }
    // 24 + 39 * 104 = 4080: below the limit, untouched.
    ASSERT_EQ(bsvf_pcap_set_fsize(pc, 4096), 0);
    EXPECT_EQ(fs::file_size(p), 4080u);
    recs.push_back(record(100, 1700000039, 0, 39));
    bsvf_pcap_write(pc, recs.back().data(), 100);
    ASSERT_EQ(bsvf_pcap_set_fsize(pc, 4096), 0);
    bsvf_pcap_free(pc);
    // The first boundary at or past 2048 is 24 + 20 * 104 = 2104: records 20..39 stay.
    EXPECT_EQ(fs::file_size(p), 24u + 20 * 104);
    const auto rows = tshark_rows(p);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_NE(rows.front().find("\t1700000020.000000000\t"), std::string::npos);
}

// The logger's pcap log: lines become records, the file switch holds, a deleted file comes back,
// and closing the owning context removes its hook.
TEST_F(PcapTest, LoggerPcapLogFollowsTheFileSwitchAndComesBackWhenDeleted)
{
    log2_outputs_install();
    log2_ctx* ctx = log2_ctx_new();
    log2_ioctl(ctx, LOG2_CMD_CON_ON, 0, 0);
    const fs::path p = dir_ / "log.pcap";
    ASSERT_EQ(log2_ioctl(ctx, LOG2_CMD_FILE_OPEN, reinterpret_cast<uint64_t>(p.c_str()), 0), 0);
    log2_ioctl(ctx, LOG2_CMD_FILE_ON, 1, 0);
    log2_printf(ctx, LOG2_INFO, "ptag", "src/x.cpp", 42, "fn", "first %d\n", 1);
    log2_ioctl(ctx, LOG2_CMD_FILE_ON, 0, 0);
    log2_printf(ctx, LOG2_INFO, "ptag", "src/x.cpp", 42, "fn", "off\n");
    log2_ioctl(ctx, LOG2_CMD_FILE_ON, 1, 0);
    log2_printf(ctx, LOG2_WARN, "ptag", "src/x.cpp", 43, "fn", "second\n");
    auto rows = tshark_rows(p);
    ASSERT_EQ(rows.size(), 2u);
    // Packet: pid, tid, level, then tag, thread name, file, line, function, message.
    const std::string want_tail = hex(reinterpret_cast<const uint8_t*>("src/x.cpp\0" "43\0" "fn\0" "second\n"), 23);
    EXPECT_NE(rows[1].find(want_tail), std::string::npos) << rows[1];
    const std::string level_and_tag = "04" + hex(reinterpret_cast<const uint8_t*>("ptag"), 4) + "00";
    EXPECT_NE(rows[1].find(level_and_tag), std::string::npos);

    fs::remove(p);
    usleep(150000);  // the file is looked at once per 100 ms of records
    log2_printf(ctx, LOG2_INFO, "ptag", "src/x.cpp", 44, "fn", "third\n");
    rows = tshark_rows(p);
    ASSERT_EQ(rows.size(), 1u);

    // A second context logs on after the first one closed: its hook is gone.
    log2_exit(ctx);
    log2_ctx* other = log2_ctx_new();
    log2_ioctl(other, LOG2_CMD_CON_ON, 0, 0);
    log2_printf(other, LOG2_INFO, "ptag", "src/x.cpp", 45, "fn", "after close\n");
    log2_exit(other);
    EXPECT_EQ(tshark_rows(p).size(), 1u);
}

}  // namespace
