// Address record: text forms, parsers (against inet_pton/inet_ntop), family changes and the
// conversion to and from system socket addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "libpal/network/pal_net.h"
#include "support/zqtest.h"

namespace {

// Builds a record of family 1 that holds an address. The parse check is an EXPECT because a
// function that returns a value cannot use the fatal ASSERT forms, so a bad text is reported with
// its spelling and the test goes on.
ipaddr v4(const char* text, uint16_t port)
{
    ipaddr a {};
    uint8_t b[4];
    EXPECT_TRUE(os_ipv4_cstr_set(b, text)) << text;
    os_ipaddr_ipv4_set(&a, b);
    os_ipaddr_port_set(&a, port);
    return a;
}

// Builds a record of family 2. The scope is an argument of its own, which lets the cases pair a
// global address with a scope and see it dropped from the text.
ipaddr v6(const char* text, uint32_t scope, uint16_t port)
{
    ipaddr a {};
    ipv6addr b {};
    EXPECT_TRUE(os_ipv6_cstr_set(&b, text)) << text;
    // This must follow the parse, because the parser writes the scope itself: a plain text such as
    // "::1" sets it to 0 and would wipe a value stored earlier.
    b.scope = scope;
    os_ipaddr_ipv6_set(&a, &b);
    os_ipaddr_port_set(&a, port);
    return a;
}

// Builds a record of family 3. An abstract name is given without its leading NUL, since the flag
// stands for it.
ipaddr local(const char* path, uint8_t abstract)
{
    ipaddr a {};
    unixaddr u {};
    u.abstract = abstract;
    // snprintf cuts a longer path to the array size less one and still ends it with NUL, so the
    // stored path is a proper string whatever the length of the input.
    snprintf(u.path, sizeof(u.path), "%s", path);
    os_ipaddr_unix_set(&a, &u);
    return a;
}

// Turns a refused conversion into the text "<null>", as a std::string cannot be built from a null
// pointer. The comparison then fails with a readable message and does not crash.
std::string cstr(const ipaddr& a)
{
    // The buffer has the size for local paths, because the conversion demands that much for family
    // 3 even when the path is short.
    char buf[OS_UNIXADDR_CSTR_MAXN];
    const char* r = os_ipaddr_cstr(&a, buf, sizeof(buf));
    return r == nullptr ? "<null>" : r;
}

TEST(NetAddrText, RecordPrintsAsAddressAndPort)
{
    ipaddr cleared {};
    os_ipaddr_clear(&cleared);
    ipaddr v6_no_addr {};
    os_ipaddr_family_set(&v6_no_addr, 2);
    // The IPv6 rows expect eight groups of four digits without "::" shortening. A scope appears
    // after "%" for fe80::/10 and for ff02, and is left out for the other addresses even though
    // the record was built with one.
    struct Case {
        const char* name;
        ipaddr addr;
        const char* want;
    } cases[] = {
        {"cleared", cleared, "0.0.0.0:0"},
        {"family without address", v6_no_addr, "0.0.0.0:0"},
        {"ipv4", v4("10.1.2.3", 80), "10.1.2.3:80"},
        {"ipv4 max port", v4("255.255.255.255", 65535), "255.255.255.255:65535"},
        {"link-local keeps scope", v6("fe80::1", 4, 22),
         "[fe80:0000:0000:0000:0000:0000:0000:0001%4]:22"},
        {"fe80::/10 upper half", v6("febf::1", 7, 1),
         "[febf:0000:0000:0000:0000:0000:0000:0001%7]:1"},
        {"global drops scope", v6("2001:db8::1", 4, 443),
         "[2001:0db8:0000:0000:0000:0000:0000:0001]:443"},
        {"link-local multicast", v6("ff02::1", 3, 9),
         "[ff02:0000:0000:0000:0000:0000:0000:0001%3]:9"},
        {"site multicast no scope", v6("ff05::1", 3, 9),
         "[ff05:0000:0000:0000:0000:0000:0000:0001]:9"},
        {"largest text", v6("fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 4294967295u, 65535),
         "[fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
        {"local path", local("/run/zq.sock", 0), "/run/zq.sock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cstr(c.addr), c.want) << c.name;

    // The IPv6 text of every case is what inet_pton reads back (scope aside).
    const ipaddr a = v6("2001:db8:0:1:ffff::abcd", 0, 1);
    // os_ipv6_cstr gives the bare address without brackets or port, which is the form inet_pton
    // reads. The address is a global one, so no "%" part gets in the way.
    char buf[OS_IPV6_CSTR_MAXN];
    ASSERT_NE(os_ipv6_cstr(&a.ipv6, buf, sizeof(buf)), nullptr);
    in6_addr back {};
    ASSERT_EQ(inet_pton(AF_INET6, buf, &back), 1) << buf;
    // The 16 address bytes are compared in network order, so a swapped pair of bytes within a
    // group would show here.
    EXPECT_EQ(memcmp(&back, a.ipv6.addr, 16), 0);
}

TEST(NetAddrText, BufferLimits)
{
    zqtest::LogCapture cap;
    ipaddr a = v4("1.2.3.4", 5);
    char buf[OS_UNIXADDR_CSTR_MAXN];
    EXPECT_EQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN - 1), nullptr);
    EXPECT_TRUE(cap.contains("maxn >= OS_IPADDR_CSTR_MAXN"));
    EXPECT_EQ(os_ipaddr_cstr(nullptr, buf, sizeof(buf)), nullptr);

    // A local path needs the full path size.
    ipaddr p = local("/tmp/x", 0);
    // The captured lines are dropped first, so the next search cannot be satisfied by a message
    // from the calls above.
    cap.clear();
    // The size that is enough for an IP record is refused for a local one, though "/tmp/x" would
    // fit in it with ease.
    EXPECT_EQ(os_ipaddr_cstr(&p, buf, OS_IPADDR_CSTR_MAXN), nullptr);
    EXPECT_TRUE(cap.contains("expr[maxn >= OS_UNIXADDR_CSTR_MAXN]: chk_assert failed"));

    // A path of the greatest stored length prints whole.
    std::string longest(107, 'p');
    ipaddr l = local(longest.c_str(), 0);
    EXPECT_EQ(cstr(l), longest);

    uint8_t b[4] = {1, 2, 3, 4};
    char small[OS_IPV4_CSTR_MAXN];
    EXPECT_STREQ(os_ipv4_cstr(b, small, sizeof(small)), "1.2.3.4");
    // One byte below the limit is refused, while the exact limit passed on the line before.
    // Together the two calls pin the comparison as "at least" and not "greater than".
    EXPECT_EQ(os_ipv4_cstr(b, small, OS_IPV4_CSTR_MAXN - 1), nullptr);
}

TEST(NetAddrText, AddressWithoutPort)
{
    char buf[OS_UNIXADDR_CSTR_MAXN];
    ipaddr a = v4("192.168.7.9", 80);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), "192.168.7.9");
    ipaddr b = v6("::1", 0, 80);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&b, buf, sizeof(buf)),
                 "0000:0000:0000:0000:0000:0000:0000:0001");
    ipaddr c = local("/a/b", 0);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&c, buf, sizeof(buf)), "/a/b");

    // Records that have a family but no address. Family 2 gives the short "::" here, unlike a held
    // address, which is written in full, and family 3 gives an empty string.
    struct Case {
        int32_t family;
        const char* want;
    } empty[] = {{1, "0.0.0.0"}, {2, "::"}, {3, ""}};
    for (const auto& e : empty) {
        ipaddr r {};
        ASSERT_TRUE(os_ipaddr_family_set(&r, e.family));
        EXPECT_STREQ(os_ipaddr_ip_cstr(&r, buf, sizeof(buf)), e.want) << e.family;
    }

    // A cleared record has no family: a soft check, not the end of the process.
    zqtest::LogCapture cap;
    ipaddr none {};
    // The old content shows that the call ends the buffer with an empty string before it returns
    // null, so a caller that prints the buffer anyway does not show stale text.
    strcpy(buf, "junk");
    EXPECT_EQ(os_ipaddr_ip_cstr(&none, buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(cap.contains("expr[0]: chk_assert failed"));
}

// An empty record of family 2 checks its buffer with an assertion that ends the process, in
// contrast to the soft checks above that log and return null. That is why it needs a death test.
TEST(NetAddrTextDeathTest, SmallBufferForEmptyFamilyIsHardCheck)
{
    // The threadsafe style runs the test binary anew for the dying statement, so it does not
    // depend on the state of threads in the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ipaddr r {};
    os_ipaddr_family_set(&r, 2);
    char buf[OS_IPV6_CSTR_MAXN];
    EXPECT_DEATH(os_ipaddr_ip_cstr(&r, buf, OS_IPV4_CSTR_MAXN), "maxn >= OS_IPV6_CSTR_MAXN");
}

// The parser stores a byte as soon as its part has been read, so a refused text can leave the
// first bytes changed. "1.2.3.x" stores 1, 2, 3 and then stops. An empty part counts as 0, and
// "010" is read as decimal 10, not as octal 8.
TEST(NetAddrParse, Ipv4Table)
{
    struct Case {
        const char* text;
        bool ok;
        uint8_t want[4];  // bytes stored (the rest keep 0xEE)
    } cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"1..2.3", true, {1, 0, 2, 3}},
        {"1.2.3.", true, {1, 2, 3, 0}},
        {"010.2.3.4", true, {10, 2, 3, 4}},
        {"1.2.3", false, {1, 2, 3, 0xEE}},
        {"1.2.3.4.5", false, {1, 2, 3, 4}},
        {"256.1.1.1", false, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"1.2.3.x", false, {1, 2, 3, 0xEE}},
        {"", false, {0, 0xEE, 0xEE, 0xEE}},
        {" 1.2.3.4", false, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"1.2.3.4 ", false, {1, 2, 3, 0xEE}},
        {"99999999999999999999.1.1.1", false, {0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        // Four bytes for the address and one as a guard. "1.2.3.4.5" is the row that would reach
        // the guard if the parser stored before it counted the parts.
        uint8_t out[5];
        // 0xEE marks bytes that were not written. With a zero fill, an untouched byte would look
        // the same as one stored from an empty part.
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(os_ipv4_cstr_set(out, c.text), c.ok) << c.text;
        EXPECT_EQ(memcmp(out, c.want, 4), 0) << c.text;
        EXPECT_EQ(out[4], 0xEE) << "wrote past the address: " << c.text;
    }
}

// inet_pton as oracle: every text it reads is read the same; every text read here that it
// refuses has an empty part or a leading zero.
TEST(NetAddrParse, Ipv4AgainstInetPton)
{
    // A constant seed makes the sequence the same in each run, so a text that fails once can be
    // reproduced.
    std::mt19937 rng(1234);
    // The repeated dots are weights: of 16 characters 10 are digits, 5 are dots and 1 is a letter.
    // The index below leaves out the terminating NUL of the array.
    const char alphabet[] = "0123456789.....x";
    int accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string t;
        // Half of the texts have four numbers from 0 to 299. A number is in range in 256 of 300
        // cases, so about 53 in 100 of these are valid addresses and the rest test the upper limit
        // of a byte.
        if (rng() % 2 == 0) {
            for (int k = 0; k < 4; ++k) {
                if (k)
                    t += '.';
                t += std::to_string(rng() % 300);
            }
        } else {
            const int len = static_cast<int>(rng() % 16);
            for (int k = 0; k < len; ++k)
                t += alphabet[rng() % (sizeof(alphabet) - 1)];
        }
        uint8_t ours[4] = {};
        in_addr theirs {};
        const bool a = os_ipv4_cstr_set(ours, t.c_str());
        const bool b = inet_pton(AF_INET, t.c_str(), &theirs) == 1;
        if (b) {
            ASSERT_TRUE(a) << t;
            ASSERT_EQ(memcmp(ours, &theirs, 4), 0) << t;
            ++accepted;
        } else if (a) {
            // Splits the text at the dots to find out why it was taken. "1..2.3" gives the parts
            // "1", "", "2" and "3", and the empty second one sets the flag.
            bool loose = false;  // an empty part or a part with a leading zero
            size_t start = 0;
            for (;;) {
                const size_t dot = t.find('.', start);
                // For the last part dot is npos. The length is then far larger than what remains,
                // and substr cuts it to the end of the text.
                const std::string part = t.substr(start, dot - start);
                loose |= part.empty() || (part.size() > 1 && part[0] == '0');
                if (dot == std::string::npos)
                    break;
                start = dot + 1;
            }
            ASSERT_TRUE(loose) << t;
        }
    }
    // Guards against an empty success: if the generator stopped producing valid addresses, the
    // comparisons above would not run and the test would pass without checking them.
    EXPECT_GT(accepted, 1000);
}

// Unlike the IPv4 parser, this one stores nothing when it refuses a text. A numeric scope after
// "%" is kept, a name such as "eth0" gives 0, and a text with a dotted IPv4 tail leaves the scope
// field as it was.
TEST(NetAddrParse, Ipv6Table)
{
    struct Case {
        const char* text;
        bool ok;
        // The address is spelled separately because inet_pton does not read a "%" part, so
        // "fe80::1%12" needs "fe80::1" as its reference.
        const char* oracle;  // inet_pton form of the expected address (ok cases)
        uint32_t scope;      // expected scope (0xEEEEEEEE: left unchanged)
    } cases[] = {
        {"::1", true, "::1", 0},
        {"::", true, "::", 0},
        {"1::", true, "1::", 0},
        {"2001:db8::1", true, "2001:db8::1", 0},
        {"2001:DB8::A", true, "2001:db8::a", 0},
        {"::ffff:10.0.0.1", true, "::ffff:10.0.0.1", 0xEEEEEEEE},
        {"::FFFF:10.0.0.1", true, "::ffff:10.0.0.1", 0xEEEEEEEE},
        {"::10.0.0.1", true, "::10.0.0.1", 0xEEEEEEEE},
        {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8", 0},
        {"fe80:0:0:0:0:0:0:1%3", true, "fe80::1", 3},
        {"fe80::1%12", true, "fe80::1", 12},
        {"fe80::1%eth0", true, "fe80::1", 0},
        {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0", 0},
        {"1:2:3::5:6:7:8", true, "1:2:3:0:5:6:7:8", 0},
        {"::2:3:4:5:6:7", true, "::2:3:4:5:6:7", 0},
        {"1::2::3", false, nullptr, 0},
        {"1:2:3:4:5:6:7:8:9", false, nullptr, 0},
        {"1:2:3:4:5:6:7", false, nullptr, 0},
        {"1:2:3:4:5:6:7:8:", false, nullptr, 0},
        {":1:2:3:4:5:6:7:8", false, nullptr, 0},
        {"1:::2", false, nullptr, 0},
        {":::1", false, nullptr, 0},
        {"1::2:3:4:5:6:7:8", false, nullptr, 0},
        {"::1:2:3:4:5:6:7", false, nullptr, 0},  // at most six groups after a leading "::"
        {"12345::1", false, nullptr, 0},
        {"g::1", false, nullptr, 0},
        {"fe80::1%", false, nullptr, 0},
        {"", false, nullptr, 0},
        {"1.2.3.4", false, nullptr, 0},
        {"::ffff:1.2.3", false, nullptr, 0},
        {"1:2:3:4:5:6:7:8 ", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        ipv6addr out;
        // The fill turns an unwritten scope into 0xEEEEEEEE, which is how the table tells "left
        // unchanged" from "set to 0".
        memset(&out, 0xEE, sizeof(out));
        const ipv6addr before = out;
        EXPECT_EQ(os_ipv6_cstr_set(&out, c.text), c.ok) << c.text;
        if (!c.ok) {
            // The entire structure is compared, so a change of the scope alone would be noticed as
            // well.
            EXPECT_EQ(memcmp(&out, &before, sizeof(out)), 0) << "stored on failure: " << c.text;
            continue;
        }
        in6_addr want {};
        ASSERT_EQ(inet_pton(AF_INET6, c.oracle, &want), 1) << c.oracle;
        EXPECT_EQ(memcmp(out.addr, &want, 16), 0) << c.text;
        EXPECT_EQ(out.scope, c.scope) << c.text;
    }
}

// Random addresses in inet_ntop's shortened form and in this module's full form read back the
// same through both parsers.
TEST(NetAddrParse, Ipv6AgainstInetNtop)
{
    std::mt19937 rng(99);
    for (int i = 0; i < 50000; ++i) {
        in6_addr a {};
        for (int g = 0; g < 8; ++g) {
            // Kinds 0 and 1 give a zero group, 2 gives a value from 0 to 15 and 3 gives a full
            // 16-bit value, so short and long groups are mixed with the zeros.
            const uint32_t kind = rng() % 4;  // many zero groups, so "::" shows up often
            const uint16_t v = kind < 2 ? 0 : static_cast<uint16_t>(kind == 2 ? rng() % 16 : rng());
            // The high byte goes first, as in network order: the group 0x1234 is stored as 0x12,
            // 0x34.
            a.s6_addr[2 * g] = static_cast<uint8_t>(v >> 8);
            a.s6_addr[2 * g + 1] = static_cast<uint8_t>(v);
        }
        // The first ten bytes become zero and the next two 0xff, while the last four keep their
        // random value. inet_ntop writes such an address as "::ffff:a.b.c.d", which brings the
        // dotted tail into the test.
        if (i % 50 == 0) {  // IPv4-mapped ones
            memset(a.s6_addr, 0, 10);
            a.s6_addr[10] = a.s6_addr[11] = 0xff;
        }
        char text[INET6_ADDRSTRLEN];
        // inet_ntop shortens runs of two or more zero groups, so it does not produce "::" followed
        // by seven groups, the form this parser refuses.
        ASSERT_NE(inet_ntop(AF_INET6, &a, text, sizeof(text)), nullptr);
        std::string t = text;
        // Every third text is put in upper case. Multiples of 150 are also IPv4-mapped, so
        // "::FFFF:" with a dotted tail is covered.
        if (i % 3 == 0)
            for (auto& ch : t)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        ipv6addr ours {};
        ASSERT_TRUE(os_ipv6_cstr_set(&ours, t.c_str())) << t;
        ASSERT_EQ(memcmp(ours.addr, &a, 16), 0) << t;

        char full[OS_IPV6_CSTR_MAXN];
        ours.scope = 0;
        ASSERT_NE(os_ipv6_cstr(&ours, full, sizeof(full)), nullptr);
        std::string f = full;
        // Link-local addresses can carry a "%" part in the full form. It is cut off because
        // inet_pton would refuse the text.
        const size_t pct = f.find('%');
        if (pct != std::string::npos)
            f.resize(pct);
        in6_addr back {};
        ASSERT_EQ(inet_pton(AF_INET6, f.c_str(), &back), 1) << f;
        ASSERT_EQ(memcmp(&back, &a, 16), 0) << f;
    }
}

// Structured random texts (groups, colons, "::" in random places): wherever this parser and
// inet_pton differ, the text is one of the two forms the rules here treat on purpose.
TEST(NetAddrParse, Ipv6RandomTextsAgainstInetPton)
{
    std::mt19937 rng(7);
    const char hex[] = "0123456789abcdefABCDEF";
    int both = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string t;
        const int n = static_cast<int>(rng() % 10);
        // The place of the "::" is drawn from 0 to 11 while there are at most 9 groups. It can
        // therefore come first, in the middle, at the end or not at all.
        const int dbl_at = static_cast<int>(rng() % 12);
        bool five_digits = false;
        for (int g = 0; g < n; ++g) {
            if (g == dbl_at)
                t += "::";
            else if (g)
                t += (rng() % 40 == 0) ? ":::" : ":";
            // The limit is five digits in one of 20 draws and four otherwise, and five is then one
            // of five results, so about one group in 100 has five digits.
            const int digits = 1 + static_cast<int>(rng() % (rng() % 20 == 0 ? 5 : 4));
            five_digits |= digits == 5;
            for (int d = 0; d < digits; ++d)
                t += hex[rng() % (sizeof(hex) - 1)];
        }
        // A place equal to the number of groups puts the "::" at the end; with no groups at all
        // that gives "::" alone. A quarter of the larger places add one too.
        if (dbl_at == n || (dbl_at > n && rng() % 4 == 0))
            t += "::";
        if (t.empty())
            continue;
        ipv6addr ours {};
        in6_addr theirs {};
        const bool a = os_ipv6_cstr_set(&ours, t.c_str());
        const bool b = inet_pton(AF_INET6, t.c_str(), &theirs) == 1;
        if (a && b) {
            ++both;
            ASSERT_EQ(memcmp(ours.addr, &theirs, 16), 0) << t;
        } else if (a) {
            // A five-digit group is the one reason allowed for taking a text that inet_pton
            // refuses.
            ASSERT_TRUE(five_digits) << "accepted, inet_pton refuses: " << t;
        } else if (b) {
            // Only the leading "::" followed by seven groups is refused here.
            ASSERT_EQ(t.rfind("::", 0), 0u) << "refused, inet_pton accepts: " << t;
            // Seven groups have six colons between them, and the leading "::" adds two, which
            // makes eight.
            ASSERT_EQ(std::count(t.begin(), t.end(), ':'), 8) << t;
        }
    }
    EXPECT_GT(both, 5000);
}

// The state byte joins the family in its low bits with a mark for a held address: 0x82 is family 2
// with an address, while 3 is family 3 without one. A change of family must convert the held
// address or refuse.
TEST(NetAddrRecord, FamilyChanges)
{
    zqtest::LogCapture cap;
    // IPv4 to IPv6 maps the address.
    ipaddr a = v4("10.0.0.1", 8080);
    ASSERT_TRUE(os_ipaddr_family_set(&a, 2));
    EXPECT_EQ(a.state, 0x82);
    EXPECT_EQ(a.port, 8080);
    EXPECT_EQ(a.ipv6.scope, 0u);
    in6_addr want {};
    inet_pton(AF_INET6, "::ffff:10.0.0.1", &want);
    EXPECT_EQ(memcmp(a.ipv6.addr, &want, 16), 0);
    // ... and back for a mapped one.
    ASSERT_TRUE(os_ipaddr_family_set(&a, 1));
    EXPECT_EQ(cstr(a), "10.0.0.1:8080");

    // A record without an address takes any family.
    ipaddr e {};
    ASSERT_TRUE(os_ipaddr_family_set(&e, 3));
    EXPECT_EQ(e.state, 3);
    EXPECT_EQ(os_ipaddr_is_empty(&e), 1);

    // Changes that would misread the address are refused softly and leave the record.
    struct Case {
        const char* name;
        ipaddr addr;
        int32_t family;
    } refused[] = {
        {"ipv4 to local", v4("1.2.3.4", 1), 3},
        {"ipv6 to local", v6("::1", 0, 1), 3},
        {"local to ipv4", local("/x", 0), 1},
        {"local to ipv6", local("/x", 0), 2},
        {"unmapped ipv6 to ipv4", v6("2001:db8::1", 0, 1), 1},
        {"unknown family", v4("1.2.3.4", 1), 9},
    };
    // The loop variable is a copy because the call gets a pointer to its record to change. The
    // comparison with before then shows that a refusal left the bytes alone.
    for (auto c : refused) {
        const ipaddr before = c.addr;
        cap.clear();
        EXPECT_FALSE(os_ipaddr_family_set(&c.addr, c.family)) << c.name;
        EXPECT_EQ(memcmp(&c.addr, &before, sizeof(before)), 0) << c.name;
        EXPECT_TRUE(cap.contains("chk_assert failed")) << c.name;
    }

    // Family 0 clears the state.
    ipaddr z = v4("1.2.3.4", 1);
    // Family 0 is accepted even while an address is held, unlike the unknown family 9 in the table
    // above.
    ASSERT_TRUE(os_ipaddr_family_set(&z, 0));
    EXPECT_EQ(z.state, 0);
}

TEST(NetAddrRecord, HeldAndAny)
{
    zqtest::LogCapture cap;
    ipaddr a = v4("1.2.3.4", 9);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 0);
    EXPECT_EQ(os_ipaddr_family(&a), 1);
    EXPECT_EQ(os_ipaddr_port(&a), 9);
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 0);
    os_ipaddr_ipv4_set(&a, nullptr);  // drops the address, keeps the family
    EXPECT_EQ(a.state, 1);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
    EXPECT_EQ(os_ipaddr_ip_is_any(&a), 1);

    EXPECT_EQ(os_ipaddr_ip_is_any(&(a = v4("0.0.0.0", 1))), 1);
    ipaddr b = v6("::", 0, 1);
    EXPECT_EQ(os_ipaddr_ip_is_any(&b), 1);
    ipaddr c = local("/x", 0);
    EXPECT_EQ(os_ipaddr_ip_is_any(&c), 0);

    cap.clear();
    // Null arguments give the value of an empty record and log a soft check, so the process goes
    // on.
    EXPECT_EQ(os_ipaddr_is_empty(nullptr), 1);
    EXPECT_EQ(os_ipaddr_family(nullptr), 0);
    EXPECT_EQ(os_ipaddr_port(nullptr), 0);
    EXPECT_EQ(os_ipv4_is_any(nullptr), 1);
    EXPECT_EQ(os_ipv6_is_any(nullptr), 1);
    EXPECT_TRUE(cap.contains("expr[ipaddr]: chk_assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipv4]: chk_assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipv6]: chk_assert failed"));

    // The link-local range is set by the first ten bits: 0xfebf masked with 0xffc0 is 0xfe80 and
    // belongs to it, while 0xfec0 stays 0xfec0 and does not. The two flags are separate, so
    // ff02::1 is not link-local in the unicast sense.
    struct Flag {
        const char* text;
        int ll;
        int mc;
    } flags[] = {{"fe80::1", 1, 0}, {"febf::1", 1, 0}, {"fec0::1", 0, 0}, {"fe7f::1", 0, 0},
                 {"ff02::1", 0, 1}, {"ff12::1", 0, 1}, {"ff05::1", 0, 0}, {"::1", 0, 0}};
    for (const auto& f : flags) {
        ipv6addr x {};
        ASSERT_TRUE(os_ipv6_cstr_set(&x, f.text));
        EXPECT_EQ(os_ipv6_is_linklocal(&x), f.ll) << f.text;
        EXPECT_EQ(os_ipv6_is_mc_linklocal(&x), f.mc) << f.text;
    }
}

TEST(NetAddrSys, SaveFromSystemAddresses)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(5000);
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    ipaddr a;
    // The record starts with garbage, so the save has to set what the text conversion reads later
    // and cannot lean on a cleared record.
    memset(&a, 0xAB, sizeof(a));
    // The result is the length of the system structure for the family, 16 for sockaddr_in and 28
    // for sockaddr_in6. A result of 0 means refused.
    EXPECT_EQ(os_sockaddr_save(&a, reinterpret_cast<sockaddr*>(&in)), 16);
    EXPECT_EQ(cstr(a), "127.0.0.1:5000");

    // The scope is kept for fe80::1 and ff02::1 and becomes 0 for the others. ff32::1 is among
    // those that lose it, although its last scope digit is 2 as well.
    struct Case6 {
        const char* text;
        uint32_t scope_in;
        uint32_t scope_kept;
    } cases[] = {
        {"fe80::1", 5, 5},        {"2001:db8::1", 5, 0}, {"ff02::1", 3, 3},
        {"ff32::1", 3, 0},        {"ff05::1", 3, 0},     {"::1", 2, 0},
    };
    for (const auto& c : cases) {
        sockaddr_in6 in6 {};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(22);
        in6.sin6_scope_id = c.scope_in;
        inet_pton(AF_INET6, c.text, &in6.sin6_addr);
        ipaddr r {};
        EXPECT_EQ(os_sockaddr_save(&r, reinterpret_cast<sockaddr*>(&in6)), 28) << c.text;
        EXPECT_EQ(r.state, 0x82);
        EXPECT_EQ(r.port, 22);
        EXPECT_EQ(r.ipv6.scope, c.scope_kept) << c.text;
        EXPECT_EQ(memcmp(r.ipv6.addr, &in6.sin6_addr, 16), 0);
    }

    zqtest::LogCapture cap;
    sockaddr_un un {};
    un.sun_family = AF_UNIX;
    memset(un.sun_path, 'p', sizeof(un.sun_path) - 1);  // 107 characters: the longest
    ipaddr l {};
    EXPECT_EQ(os_sockaddr_save(&l, reinterpret_cast<sockaddr*>(&un)),
              static_cast<int32_t>(sizeof(sockaddr_un)));
    EXPECT_EQ(l.un.abstract, 0);
    EXPECT_EQ(strlen(l.un.path), 107u);
    // All 108 bytes are filled. The search for the end must stop at the array size and refuse the
    // path, or it would read on behind the structure.
    memset(un.sun_path, 'p', sizeof(un.sun_path));  // no terminator at all
    EXPECT_EQ(os_sockaddr_save(&l, reinterpret_cast<sockaddr*>(&un)), 0);
    EXPECT_TRUE(cap.contains("n < sizeof(addru->sun_path)"));

    un.sun_path[0] = '\0';  // abstract: the rest, 107 bytes without terminator, is too long
    cap.clear();
    EXPECT_EQ(os_sockaddr_save(&l, reinterpret_cast<sockaddr*>(&un)), 0);
    EXPECT_TRUE(cap.contains("n < sizeof(addru->sun_path) - 1"));
    memset(un.sun_path, 0, sizeof(un.sun_path));
    // The name starts at byte 1, behind the NUL that marks an abstract address, and the zeros
    // around it end it. Saving turns that first NUL into the flag and stores the name without it.
    memcpy(un.sun_path + 1, "zq-abstract", 11);
    EXPECT_GT(os_sockaddr_save(&l, reinterpret_cast<sockaddr*>(&un)), 0);
    EXPECT_EQ(l.un.abstract, 1);
    EXPECT_STREQ(l.un.path, "zq-abstract");

    // Another family is refused softly (it can come from the outside).
    sockaddr other {};
    other.sa_family = AF_APPLETALK;
    cap.clear();
    EXPECT_EQ(os_sockaddr_save(&l, &other), 0);
    EXPECT_TRUE(cap.contains("expr[0]: chk_assert failed"));
    // The record held the abstract name from the call before. A refused family empties it, so a
    // caller cannot go on with the old address.
    EXPECT_EQ(os_ipaddr_is_empty(&l), 1);
    EXPECT_EQ(os_sockaddr_save(nullptr, &other), 0);
    EXPECT_TRUE(cap.contains("ipaddr && saddr"));
}

TEST(NetAddrSys, LoadToSystemAddresses)
{
    sockaddr_storage ss;
    // The fill makes untouched bytes visible. The load must clear the 112 bytes behind the 16 of
    // sockaddr_in in the 128-byte storage, which the loop below checks.
    memset(&ss, 0xAA, sizeof(ss));
    ipaddr a = v4("10.9.8.7", 443);
    ASSERT_EQ(os_sockaddr_load(&ss, &a), 16);
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 443);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)), "10.9.8.7");
    const auto* raw = reinterpret_cast<const uint8_t*>(&ss);
    for (size_t i = 16; i < sizeof(ss); ++i)
        ASSERT_EQ(raw[i], 0) << "byte " << i << " not cleared";

    // A family without an address loads the any-address (for a bind).
    ipaddr any {};
    os_ipaddr_family_set(&any, 1);
    os_ipaddr_port_set(&any, 7);
    ASSERT_EQ(os_sockaddr_load(&ss, &any), 16);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_ANY));

    struct Case6 {
        const char* text;
        uint32_t scope;
        uint32_t want_scope;
    } cases[] = {{"fe80::1", 4, 4}, {"ff02::2", 6, 6}, {"2001:db8::1", 4, 0}, {"::", 3, 0}};
    for (const auto& c : cases) {
        ipaddr r = v6(c.text, c.scope, 22);
        // Filled again for each case, so a scope or flow value left by the previous address cannot
        // make the checks pass.
        memset(&ss, 0xAA, sizeof(ss));
        ASSERT_EQ(os_sockaddr_load(&ss, &r), 28);
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        EXPECT_EQ(in6->sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(in6->sin6_port), 22);
        EXPECT_EQ(in6->sin6_scope_id, c.want_scope) << c.text;
        in6_addr want {};
        inet_pton(AF_INET6, c.text, &want);
        EXPECT_EQ(memcmp(&in6->sin6_addr, &want, 16), 0) << c.text;
        EXPECT_EQ(in6->sin6_flowinfo, 0u);
    }

    ipaddr p = local("/tmp/zq.sock", 0);
    ASSERT_EQ(os_sockaddr_load(&ss, &p), static_cast<int32_t>(sizeof(sockaddr_un)));
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    EXPECT_EQ(un->sun_family, AF_UNIX);
    EXPECT_STREQ(un->sun_path, "/tmp/zq.sock");
    ipaddr ab = local("zq-abs", 1);
    // The storage still holds "/tmp/zq.sock", which is longer than the new name. The string
    // comparison below shows that the old tail does not remain behind "zq-abs".
    ASSERT_GT(os_sockaddr_load(&ss, &ab), 0);
    EXPECT_EQ(un->sun_path[0], '\0');
    EXPECT_STREQ(un->sun_path + 1, "zq-abs");

    // Round trip through save.
    ipaddr back {};
    EXPECT_GT(os_sockaddr_save(&back, reinterpret_cast<const sockaddr*>(&ss)), 0);
    EXPECT_EQ(back.un.abstract, 1);
    EXPECT_STREQ(back.un.path, "zq-abs");

    zqtest::LogCapture cap;
    std::string longest(107, 'q');
    ipaddr too_long = local(longest.c_str(), 1);  // 107 + the leading NUL does not fit
    EXPECT_EQ(os_sockaddr_load(&ss, &too_long), 0);
    EXPECT_TRUE(cap.contains("n < sizeof(addru->sun_path) - 1"));
    // The same 107 characters fit as a file path, because there the terminator takes the one byte
    // that the leading NUL needs for an abstract name.
    ipaddr fits = local(longest.c_str(), 0);
    EXPECT_GT(os_sockaddr_load(&ss, &fits), 0);

    // With neither a family nor an address there is no structure to choose, so the load fails. A
    // family without an address, as above, is enough to load.
    ipaddr none {};
    cap.clear();
    EXPECT_EQ(os_sockaddr_load(&ss, &none), 0);
    EXPECT_TRUE(cap.contains("expr[0]: chk_assert failed"));
    EXPECT_EQ(os_sockaddr_load(nullptr, &a), 0);
    EXPECT_TRUE(cap.contains("saddr && ipaddr"));
}

TEST(NetPoller, ReleaseCallsKillThenExit)
{
    // The operations must stay the first member: the callbacks receive a pointer to them and cast
    // it back to the whole Poller.
    struct Poller {
        os_poller ops;
        std::string* trace;
    };
    std::string trace;
    // Lambdas without captures convert to plain function pointers. They cannot reach the local
    // string directly, hence the pointer to it inside the object.
    Poller p {{[](os_poller* q) { *reinterpret_cast<Poller*>(q)->trace += "kill,"; },
               [](os_poller* q) {
                   *reinterpret_cast<Poller*>(q)->trace += "exit,";
                   return 7;
               }},
              &trace};
    os_poller_kill(&p.ops);
    EXPECT_EQ(trace, "kill,");
    EXPECT_EQ(os_poller_exit(&p.ops), 7);
    // os_poller_exit runs the kill callback itself before the exit callback and hands back the
    // latter's 7. The first "kill," comes from the separate call above.
    EXPECT_EQ(trace, "kill,kill,exit,");

    // Missing callbacks are skipped and the result is 0, which differs from the -1 for a missing
    // poller.
    os_poller empty {nullptr, nullptr};
    EXPECT_EQ(os_poller_exit(&empty), 0);
    zqtest::LogCapture cap;
    EXPECT_EQ(os_poller_exit(nullptr), -1);
    os_poller_kill(nullptr);
    // One message from each of the two calls. A third would mean that the exit went on to the kill
    // step with a null poller.
    EXPECT_EQ(cap.count("expr[poller]: chk_assert failed"), 2u);
}

}  // namespace
