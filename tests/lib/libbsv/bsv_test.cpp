// bsv records: type strings, field lookups, the log record, the hook's carriers, and the UDP
// record packets received on loopback and checked with crcmod and openssl.
#include "libbsv/bsv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/mbuf.h"
#include "libpal/tframe/app/pal_app.h"
#include "support/zqtest.h"

namespace fs = std::filesystem;

namespace {

// The table built from a type string serves two uses: its offsets are checked first, then the same
// table drives lookups in a hand-written record. Rejected strings and unknown type numbers must
// return nullptr and log the reason.
TEST(BsvValue, TypeStringsGiveFieldTablesOrNamedErrors)
{
    // Names joined by '|' share the type that follows them, so c and d are both strings. The
    // integers take 1 and 4 bytes, which puts b at 1 and c at 5. The place of d depends on how
    // long c is in a given record, hence its offset of -1.
    bsv_value* t = bsv_value_init("a-u8,b-u32,c|d-str", 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count_idx, 4);
    const int32_t want_off[] = {0, 1, 5, -1};
    const uint32_t want_type[] = {VALUE_TYPE_U8, VALUE_TYPE_U32, VALUE_TYPE_STRING, VALUE_TYPE_STRING};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t->val[i].offset, want_off[i]) << i;
        EXPECT_EQ(t->val[i].type, want_type[i]) << i;
    }
    // Lookups: integers at their offsets, strings after the earlier ones, all within the record.
    const uint8_t rec[] = {7, 0x01, 0x0A, 0, 0, 'x', 'y', 0, 'z', 0};
    // b is read low byte first from bytes 1 to 4: 01 0A 00 00 gives 0x0A01, or 2561, returned both
    // as a number and as decimal text. For d the lookup has to step over "xy" and its NUL, from
    // byte 5 to byte 8.
    qexpr_value v{};
    ASSERT_EQ(bsv_value_lookup(t, rec, sizeof(rec), "b", &v), 0);
    EXPECT_EQ(v.num, 0x0A01u);
    EXPECT_STREQ(v.str, "2561");
    ASSERT_EQ(bsv_value_lookup(t, rec, sizeof(rec), "d", &v), 0);
    EXPECT_STREQ(v.str, "z");
    EXPECT_EQ(bsv_value_lookup(t, rec, sizeof(rec), "nope", &v), -1);
    // Length 9 leaves the 'z' at byte 8 but cuts off its NUL, so the field is refused rather than
    // read past the end. In the same way b needs bytes 1 to 4 and fails with length 3.
    EXPECT_EQ(bsv_value_lookup(t, rec, sizeof(rec) - 1, "d", &v), -1) << "a string without its NUL";
    EXPECT_EQ(bsv_value_lookup(t, rec, 3, "b", &v), -1) << "an integer past the end";
    // Index 3 is d, again without its NUL; this call reports the failure as 0 where the lookup by
    // name gives -1.
    EXPECT_EQ(bsv_value_get(t, rec, sizeof(rec) - 1, 3), 0u);
    bsv_value_exit(t);

    struct Case {
        const char* type;
        // The comma after b ends the field before a type was given; only '|' lets a name borrow
        // the next one's type. The message quotes both the faulty piece and the whole string.
        const char* message;
    } bad[] = {
        {"a-u8,b,c-str", "buf=[b] info=[a-u8,b,c-str] error"},
        {"a-i32", "type=[i32] error"},
    };
    for (const Case& c : bad) {
        zqtest::LogCapture cap;
        EXPECT_EQ(bsv_value_init(c.type, 0), nullptr);
        EXPECT_TRUE(cap.contains(LOG2_ERR, c.message)) << c.type;
    }
    zqtest::LogCapture cap;
    EXPECT_EQ(bsv_type_open_value(4), nullptr);
    EXPECT_TRUE(cap.contains("type=4 error: not found"));
    // Type 4 lies inside the range but has no table, so valid numbers are not contiguous. Only
    // types 2 and 6 set swap.
    for (int32_t type : {1, 2, 3, 5, 6}) {
        bsv_value* v2 = bsv_type_open_value(type);
        ASSERT_NE(v2, nullptr) << type;
        EXPECT_EQ(v2->swap, type == 2 || type == 6 ? 1u : 0u);
        bsv_value_exit(v2);
    }
}

TEST(BsvRecord, LongMessageIsCutTo1470BytesEndingWithNul)
{
    uint8_t rec[BSV_LOG_MAX];
    const std::string msg(3000, 'q');
    // The message alone is larger than the buffer, so the returned length must equal the buffer
    // size. A null function name is allowed and is looked up below as an empty string.
    const int32_t n = bsv_log_record(rec, LOG2_ERR | LOG2_ERRNO, "t", "src/a.cpp", 12, nullptr, msg.c_str());
    ASSERT_EQ(n, BSV_LOG_MAX);
    EXPECT_EQ(rec[n - 1], 0);
    EXPECT_EQ(rec[n - 2], 'q');
    // LOG2_ERRNO was passed along with the level, but the byte holds the bare level without the
    // flag.
    EXPECT_EQ(rec[20], LOG2_ERR) << "the level byte";
    bsv_value* t = bsv_type_open_value(BSV_TYPE_LOG);
    qexpr_value v{};
    ASSERT_EQ(bsv_value_lookup(t, rec, static_cast<uint64_t>(n), "func", &v), 0);
    EXPECT_STREQ(v.str, "");
    ASSERT_EQ(bsv_value_lookup(t, rec, static_cast<uint64_t>(n), "line", &v), 0);
    EXPECT_STREQ(v.str, "12");
    ASSERT_EQ(bsv_value_lookup(t, rec, static_cast<uint64_t>(n), "msg", &v), 0);
    // For a string field v.str points into rec, so the subtraction gives the message's offset.
    // What remains up to n, less the NUL, must all be message text: the cut shortens only the
    // message, not the fields before it.
    EXPECT_EQ(strlen(v.str), static_cast<size_t>(n) - (v.str - reinterpret_cast<const char*>(rec)) - 1);
    bsv_value_exit(t);
}

// The counter's address doubles as the owner token given to the set and clear calls below.
int g_pcap_calls = 0;
void count_hook(int32_t, const uint8_t*, int32_t, void*)
{
    ++g_pcap_calls;
}

TEST(BsvHook, NetAndBsvTagsMakeNoRecordAndSubscribersSeeWhatTheirFilterKeeps)
{
    bsv_set_pcap_hook(count_hook, &g_pcap_calls);
    g_pcap_calls = 0;
    bsv_log_hook(LOG2_INFO | LOG2_BSV_ONLY, "net", "f", 1, "fn", "x\n");
    bsv_log_hook(LOG2_INFO, "bsv", "f", 1, "fn", "x\n");
    EXPECT_EQ(g_pcap_calls, 0);
    // A tag that merely begins with "net" still makes a record, so the exclusion compares the
    // whole tag.
    bsv_log_hook(LOG2_INFO, "netx", "f", 1, "fn", "x\n");
    EXPECT_EQ(g_pcap_calls, 1);
    bsv_clear_pcap_hook(nullptr);  // another owner's: stays
    bsv_log_hook(LOG2_INFO, "t", "f", 1, "fn", "x\n");
    EXPECT_EQ(g_pcap_calls, 2);
    bsv_clear_pcap_hook(&g_pcap_calls);
    bsv_log_hook(LOG2_INFO, "t", "f", 1, "fn", "x\n");
    EXPECT_EQ(g_pcap_calls, 2);

    rbuf* ring = rbuf_init(4, 2048, 0);
    qexpr_filter* f = qexpr_filter_new(nullptr, 0);
    // Level numbers grow as severity falls: a warning passes the "at most 4" test and is kept,
    // while a debug line does not and is dropped.
    qexpr_filter_add(f, 0, 1, "level", QEXPR_OP_LE, "4", QEXPR_KEEP);
    ASSERT_GE(bsv_reg_log_subscribe(ring, f), 0);
    bsv_log_hook(LOG2_DBG, "t", "f", 1, "fn", "dropped\n");
    bsv_log_hook(LOG2_WARN, "t", "f", 1, "fn", "kept\n");
    uint8_t out[2048];
    const int64_t n = rbuf_read(ring, out, sizeof(out));
    // Byte 20 is the level and the strings start at 21, so a record with text is longer than 21
    // bytes.
    ASSERT_GT(n, 21);
    EXPECT_EQ(out[20], LOG2_WARN);
    // An empty ring after one read shows that the debug line was not queued at all.
    EXPECT_EQ(rbuf_read(ring, out, sizeof(out)), 0);
    // Comes before the two frees because the subscription was handed both the filter and the ring.
    bsv_reg_exit();
    qexpr_filter_free(f);
    rbuf_exit(ring);
}

// A loopback UDP receiver on an ephemeral port.
class UdpRecv {
public:
    // sin_port stays 0, so bind picks a free port and getsockname reads it back. Once bound, the
    // socket queues datagrams, so a test may log first and call recv afterwards.
    UdpRecv()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpRecv() { close(fd_); }
    uint16_t port() const { return port_; }
    // Waits up to ms for one datagram and returns its bytes; a timeout or an error gives an empty
    // vector, which tests use as "nothing was sent". The buffer exceeds the largest UDP payload,
    // so no packet is cut here.
    std::vector<uint8_t> recv(int ms = 3000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        std::vector<uint8_t> b(65536);
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// mkstemp writes the chosen name into tmpl, which is then returned; the caller removes the file. A
// short write returns an empty name instead.
std::string tmp_file(const std::vector<uint8_t>& b)
{
    char tmpl[] = "/tmp/zq_bsvpkt_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) {
        if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
            tmpl[0] = '\0';
        close(fd);
    }
    return tmpl;
}

// CRC-8 of crcmod's predefined "crc-8" (polynomial 0x07, init 0) over bytes 3 .. len - 2; the
// system's python, which has Debian's python3-crcmod (another python3 on PATH may not).
uint8_t oracle_crc8(const std::vector<uint8_t>& pkt)
{
    const std::string f = tmp_file(pkt);
    const std::string out = zqtest::run_output("/usr/bin/python3 -c \"import sys,crcmod.predefined as p; b=open(sys.argv[1],'rb').read(); "
                                "print(p.mkCrcFun('crc-8')(b[3:-1]))\" " + f);
    fs::remove(f);
    // If the command printed nothing, "-1" keeps stoi from throwing and the result becomes 0xff.
    return static_cast<uint8_t>(std::stoi(out.empty() ? "-1" : out));
}

// Low byte first: C0 05 reads as 0x05C0, or 1472.
uint16_t u16(const std::vector<uint8_t>& b, size_t off)
{
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

// SetUp puts known values into the global g_app so that the header fields of a packet can be
// predicted. Each test then opens its receiver first, points the context at that port, logs, and
// reads the packet.
class BsvUdpTest : public testing::Test {
protected:
    void SetUp() override
    {
        log2_outputs_install();
        ctx_ = log2_ctx_new();
        log2_ioctl(ctx_, LOG2_CMD_CON_ON, 0, 0);
        g_app.app_id = 0;
        g_app.sid = 0x1122334455667788ull;
        g_app.ver_id = 0x01070700;
        snprintf(g_app.hostname, sizeof(g_app.hostname), "hostq");
    }
    void TearDown() override
    {
        log2_exit(ctx_);
        // The key and the udps setting do not belong to the context, so they are reset here; a key
        // left over would spoil the test that expects none.
        bsv_set_udps_key(nullptr);
        bsv_set_udps(0);
    }
    void open(const std::string& url)
    {
        // The address of the text travels as an integer. A failed ASSERT returns only from this
        // helper, and the calling test carries on.
        ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_BSV_UDP, reinterpret_cast<uint64_t>(url.c_str()), 0), 0);
        // No wait for "bsvnet": the first packet is held for it and sent once it connected.
    }
    log2_ctx* ctx_ = nullptr;
};

TEST_F(BsvUdpTest, PacketHeaderFieldsAndCrcMatchTheOracle)
{
    UdpRecv rx;
    open("udp://127.0.0.1:" + std::to_string(rx.port()));
    log2_printf(ctx_, LOG2_INFO, "t", "f.cpp", 1, "fn", "not for the record log\n");
    log2_printf(ctx_, LOG2_WARN | LOG2_BSV, "utag", "f.cpp", 7, "fn", "hello %d\n", 5);
    const auto pkt = rx.recv();
    // 42 bytes of fixed header come before the host name, and a record has 21 bytes before its
    // first string.
    ASSERT_GT(pkt.size(), 42u + 21);
    EXPECT_EQ(0, memcmp(pkt.data(), "bsv", 3));
    EXPECT_EQ(pkt[3], BSV_UDP_F_CRC);
    // The length field counts the whole datagram, including the CRC byte at its end.
    EXPECT_EQ(u16(pkt, 4), pkt.size());
    EXPECT_EQ(u16(pkt, 6), 5);
    uint64_t sid = 0;
    memcpy(&sid, pkt.data() + 8, 8);
    EXPECT_EQ(sid, 0x1122334455667788ull);
    EXPECT_EQ(pkt[32] | pkt[33] << 8 | pkt[34] << 16 | pkt[35] << 24, 0x01070700);
    // 11 is expected here although SetUp stored 0 in g_app.app_id.
    EXPECT_EQ(u16(pkt, 36), 11) << "app_id";
    EXPECT_EQ(u16(pkt, 40), 1) << "type_id";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkt.data() + 42)), "hostq");
    // The record follows the host name: "hostq" and its NUL take 6 bytes, so it starts at 48.
    const uint8_t* rec = pkt.data() + 42 + 6;
    EXPECT_EQ(rec[20], LOG2_WARN);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 21)), "utag");
    EXPECT_EQ(pkt.back(), oracle_crc8(pkt));
    // The plain line was logged first, so had it been sent it would normally have arrived as pkt;
    // this short wait catches a late one.
    EXPECT_TRUE(rx.recv(200).empty()) << "the plain line is not sent";
}

TEST_F(BsvUdpTest, LongMessageIsCutTo1472BytesEndingWithNul)
{
    UdpRecv rx;
    open("udp://127.0.0.1:" + std::to_string(rx.port()));
    const std::string msg(3000, 'm');
    log2_printf(ctx_, LOG2_ERR | LOG2_BSV_ONLY, "t", "f.cpp", 1, "fn", "%s", msg.c_str());
    const auto pkt = rx.recv();
    // The packet limit is tighter than the record's own: with the record starting at 48 and one
    // byte for the CRC, 1472 - 48 - 1 leaves 1423 bytes. They end at index 1470 with the NUL, and
    // the CRC sits at 1471.
    ASSERT_EQ(pkt.size(), 1472u);
    EXPECT_EQ(u16(pkt, 4), 1472);
    EXPECT_EQ(pkt[1470], 0);
    EXPECT_EQ(pkt[1469], 'm');
    EXPECT_EQ(pkt.back(), oracle_crc8(pkt));
}

TEST_F(BsvUdpTest, UdpsIsDecipheredByOpensslRc4WithTheKey)
{
    const char* key = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(bsv_set_udps_key(key), 0);
    UdpRecv rx;
    open("udps://127.0.0.1:" + std::to_string(rx.port()));
    log2_printf(ctx_, LOG2_WARN | LOG2_BSV, "stag", "f.cpp", 9, "fn", "secret line\n");
    const auto pkt = rx.recv();
    ASSERT_GT(pkt.size(), 50u);
    EXPECT_EQ(0, memcmp(pkt.data(), "bsv", 3));
    EXPECT_EQ(pkt[3], BSV_UDP_F_CRC | BSV_UDP_F_RC4);
    // Only bytes from 4 on are enciphered; the mark and the flags stay readable so that a receiver
    // can tell how to treat the rest. The keystream therefore starts at byte 4, not at 0.
    const std::string in = tmp_file(std::vector<uint8_t>(pkt.begin() + 4, pkt.end()));
    const std::string out = in + ".dec";
    // OpenSSL 3 keeps RC4 in the legacy provider, and naming one provider stops the default one
    // from loading by itself, so both are given.
    zqtest::run_output(std::string("openssl enc -d -rc4 -provider legacy -provider default -K ") + key + " -in " + in + " -out " + out);
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> plain(pkt.begin(), pkt.begin() + 4);
    plain.insert(plain.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    fs::remove(in);
    fs::remove(out);
    // A stream cipher keeps the length, so the clear head plus the deciphered rest must match the
    // packet's size.
    ASSERT_EQ(plain.size(), pkt.size());
    EXPECT_EQ(u16(plain, 4), pkt.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + 42)), "hostq");
    const std::string body(plain.begin(), plain.end());
    EXPECT_NE(body.find("secret line\n"), std::string::npos);
    EXPECT_EQ(plain.back(), oracle_crc8(plain)) << "CRC over the plain bytes";
}

TEST_F(BsvUdpTest, UdpsWithoutAValidKeySendsNothingAndWarnsOnce)
{
    EXPECT_EQ(bsv_set_udps_key("0011"), -1);
    UdpRecv rx;
    testing::internal::CaptureStderr();
    // The udps address itself is accepted without a key; it is the sending that is withheld.
    open("udps://127.0.0.1:" + std::to_string(rx.port()));
    for (int i = 0; i < 3; ++i)
        log2_printf(ctx_, LOG2_WARN | LOG2_BSV, "stag", "f.cpp", 9, "fn", "line\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rx.recv(300).empty());
    // Equal first and last positions mean at most one warning for three lines, and the next check
    // rules out none at all. The refused key must not be quoted either.
    EXPECT_EQ(err.find("bsvlog udps"), err.rfind("bsvlog udps"));
    EXPECT_NE(err.find("bsvlog udps"), std::string::npos);
    EXPECT_EQ(err.find("0011"), std::string::npos);
}

TEST_F(BsvUdpTest, UrlWithoutHostIsRefusedAndALaterSettingReplacesTheFirst)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_CMD_BSV_UDP, reinterpret_cast<uint64_t>("udp://:5514"), 0), -1);
    testing::internal::GetCapturedStderr();
    UdpRecv a;
    UdpRecv b;
    open("udp://127.0.0.1:" + std::to_string(a.port()));
    open("udp://127.0.0.1:" + std::to_string(b.port()));
    log2_printf(ctx_, LOG2_WARN | LOG2_BSV, "t", "f.cpp", 9, "fn", "to b\n");
    // b is read first with the long wait, so by the time a gets its short one the packet has
    // already been delivered.
    EXPECT_FALSE(b.recv().empty());
    EXPECT_TRUE(a.recv(200).empty());
}

}  // namespace
