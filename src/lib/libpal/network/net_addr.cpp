// Address record, its text forms and parsers, and the poller release calls.
#define LOG_TAG "pal"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/network/pal_net.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

namespace {

// Keeps one address record that can hold an IPv4, IPv6 or unix address plus a port, and converts
// it between families and to and from text. One state byte carries both the family and a flag
// saying whether an address is held, so a record can have a family and still be empty. The setters
// write state and address together, and the readers check the flag before they look at the
// address. The record-level text calls choose by family and hand over to the per-family
// formatters, while the parsers work on bare addresses and leave the record's state alone. The
// poller calls at the end are separate and only run the poller's own callbacks.
constexpr uint8_t FAMILY_MASK = 0x7f;

// Masking removes the held flag; the result is meaningful for an empty record too.
uint8_t family_of(const ipaddr* a)
{
    return static_cast<uint8_t>(a->state & FAMILY_MASK);
}

bool held(const ipaddr* a)
{
    return (a->state & OS_IPADDR_HELD) != 0;
}

// Writes *value only when c is a hex digit.
bool is_hex(char c, uint32_t* value)
{
    if (c >= '0' && c <= '9')
        *value = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
        *value = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        *value = static_cast<uint32_t>(c - 'A' + 10);
    else
        return false;
    return true;
}

bool is_v4mapped(const uint8_t* a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, sizeof(prefix)) == 0;
}

// Groups of a general IPv6 text (without the IPv4 tail forms); false when invalid.
bool ipv6_parse_groups(const char* text, uint16_t out[8], const char** rest)
{
    uint16_t head[8];
    uint16_t tail[8];
    int nh = 0;
    int nt = 0;
    bool dbl = false;
    bool leading = false;
    const char* p = text;

    if (p[0] == ':') {
        if (p[1] != ':')
            return false;  // a lone leading colon
        dbl = true;
        leading = true;
        p += 2;
        if (*p == ':')
            return false;  // three colons
    }
    while (*p != '\0' && *p != '%') {
        uint32_t value = 0;
        uint32_t digit = 0;
        int ndigits = 0;
        while (is_hex(*p, &digit)) {
            value = value * 16 + digit;
            // Testing after each digit keeps value far from 32-bit overflow however long the group
            // is; extra leading zeros are accepted.
            if (value > 0xffff)
                return false;
            ++ndigits;
            ++p;
        }
        if (ndigits == 0)
            return false;
        // Keeps nh and nt inside the eight-entry arrays.
        if (nh + nt >= 8)
            return false;
        if (dbl)
            tail[nt++] = static_cast<uint16_t>(value);
        else
            head[nh++] = static_cast<uint16_t>(value);

        if (*p == ':') {
            if (p[1] == ':') {
                if (dbl)
                    return false;  // a second "::"
                dbl = true;
                p += 2;
                if (*p == ':')
                    return false;  // three colons
            } else {
                ++p;
                if (*p == '\0' || *p == '%' || *p == ':')
                    return false;  // a trailing single colon
            }
        } else if (*p != '\0' && *p != '%') {
            return false;
        }
    }
    if (dbl) {
        // With a "::" the text may name at most seven groups, or six when it opens with the "::";
        // without one it must name exactly eight.
        if (nh + nt > (leading ? 6 : 7))
            return false;
    } else if (nh != 8) {
        return false;
    }
    for (int i = 0; i < 8; ++i)
        out[i] = 0;
    for (int i = 0; i < nh; ++i)
        out[i] = head[i];
    for (int i = 0; i < nt; ++i)
        out[8 - nt + i] = tail[i];
    *rest = p;
    return true;
}

}  // namespace

// ---- record ----

void os_ipaddr_clear(ipaddr* ipaddr)
{
    chk_assert(ipaddr, );
    // Only state and port are reset. The old address bytes stay in the record but no longer count,
    // because the held flag is gone.
    ipaddr->state = 0;
    ipaddr->port = 0;
}

int32_t os_ipaddr_is_empty(const ipaddr* ipaddr)
{
    chk_assert(ipaddr, 1);
    return held(ipaddr) ? 0 : 1;
}

int32_t os_ipaddr_family(const ipaddr* ipaddr)
{
    chk_assert(ipaddr, 0);
    return family_of(ipaddr);
}

uint16_t os_ipaddr_port(const ipaddr* ipaddr)
{
    chk_assert(ipaddr, 0);
    return ipaddr->port;
}

void os_ipaddr_port_set(ipaddr* ipaddr, uint16_t port)
{
    chk_assert(ipaddr, );
    ipaddr->port = port;
}

void os_ipaddr_ipv4_set(ipaddr* ipaddr, const uint8_t* ipv4)
{
    chk_assert(ipaddr, );
    if (ipv4 == nullptr) {
        // A null address empties the record but keeps the family it had, which need not be IPv4;
        // the port stays as well.
        ipaddr->state = static_cast<uint8_t>(ipaddr->state & FAMILY_MASK);
        return;
    }
    ipaddr->state = OS_IPADDR_HELD | OS_IPADDR_IPV4;
    memcpy(ipaddr->ipv4, ipv4, 4);
}

void os_ipaddr_ipv6_set(ipaddr* ipaddr, const ipv6addr* ipv6)
{
    chk_assert(ipaddr && ipv6, );
    ipaddr->state = OS_IPADDR_HELD | OS_IPADDR_IPV6;
    ipaddr->ipv6 = *ipv6;
}

void os_ipaddr_unix_set(ipaddr* ipaddr, const unixaddr* unixaddr)
{
    chk_assert(ipaddr && unixaddr, );
    ipaddr->state = OS_IPADDR_HELD | OS_IPADDR_UNIX;
    ipaddr->un.abstract = unixaddr->abstract;
    memcpy(ipaddr->un.path, unixaddr->path, sizeof(ipaddr->un.path));
    // The path is copied as a whole array, so the last byte is forced to NUL to keep it a
    // terminated string; a path filling the array loses its final character.
    ipaddr->un.path[sizeof(ipaddr->un.path) - 1] = '\0';
}

// Converts a held address where that is possible and otherwise only changes the family label. An
// empty record takes any family from 0 to 3 and stays empty. A held IPv4 address becomes its
// mapped IPv6 form, and a mapped one can go back. Other changes between held IPv4, IPv6 and unix
// addresses are refused with the record unchanged. Family 0 drops the address but leaves the port.
bool os_ipaddr_family_set(ipaddr* ipaddr, int32_t family)
{
    chk_assert(ipaddr, false);
    chk_assert(family >= 0 && family <= 3, false);
    if (family == 0) {
        ipaddr->state = 0;
        return true;
    }
    const uint8_t from = family_of(ipaddr);
    if (held(ipaddr) && from != family) {
        if (from == OS_IPADDR_IPV4 && family == OS_IPADDR_IPV6) {
            uint8_t v4[4];
            memcpy(v4, ipaddr->ipv4, 4);
            os_ipaddr_ipv4_to_ipv6(v4, &ipaddr->ipv6);
            ipaddr->state = OS_IPADDR_HELD | OS_IPADDR_IPV6;
            return true;
        }
        if (from == OS_IPADDR_IPV6 && family == OS_IPADDR_IPV4) {
            // Only an IPv4-mapped address has an IPv4 form; any other would turn into the
            // bytes of its scope.
            chk_assert(is_v4mapped(ipaddr->ipv6.addr), false);
            uint8_t v4[4];
            memcpy(v4, ipaddr->ipv6.addr + 12, 4);
            memcpy(ipaddr->ipv4, v4, 4);
            ipaddr->state = OS_IPADDR_HELD | OS_IPADDR_IPV4;
            return true;
        }
        if (from == OS_IPADDR_IPV4 || from == OS_IPADDR_IPV6 || from == OS_IPADDR_UNIX)
            chk_assert(0, false);
    }
    // Reached when the record is empty, already has this family, or is held with a family outside
    // the three known ones; the held flag is carried over.
    ipaddr->state = static_cast<uint8_t>((ipaddr->state & OS_IPADDR_HELD) | family);
    return true;
}

int32_t os_ipaddr_ip_is_any(const ipaddr* ipaddr)
{
    chk_assert(ipaddr, 1);
    // An empty record counts as the any address, while a held unix address never does.
    if (!held(ipaddr))
        return 1;
    switch (family_of(ipaddr)) {
    case OS_IPADDR_IPV4:
        return os_ipv4_is_any(ipaddr->ipv4);
    case OS_IPADDR_IPV6:
        return os_ipv6_is_any(&ipaddr->ipv6);
    case OS_IPADDR_UNIX:
        return 0;
    default:
        return 1;
    }
}

void os_ipaddr_ipv4_to_ipv6(const uint8_t* ipv4, ipv6addr* ipv6)
{
    hard_assert(ipv6 && ipv4);
    uint8_t v4[4];
    memcpy(v4, ipv4, 4);  // ipv4 may lie inside *ipv6
    memset(ipv6->addr, 0, sizeof(ipv6->addr));
    ipv6->addr[10] = 0xff;
    ipv6->addr[11] = 0xff;
    memcpy(ipv6->addr + 12, v4, 4);
    ipv6->scope = 0;
}

// ---- text forms ----

char* os_ipaddr_cstr(const ipaddr* ipaddr, char* data, int32_t maxn)
{
    chk_assert(ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
    const size_t size = static_cast<size_t>(maxn);
    char ip[OS_IPV6_CSTR_MAXN];
    // An empty record gives this fixed text whatever its family and port are.
    if (!held(ipaddr)) {
        snprintf(data, size, "0.0.0.0:0");
        return data;
    }
    switch (family_of(ipaddr)) {
    case OS_IPADDR_IPV4:
        os_ipv4_cstr(ipaddr->ipv4, ip, sizeof(ip));
        snprintf(data, size, "%s%s%s:%u", "", ip, "", ipaddr->port);
        return data;
    case OS_IPADDR_IPV6:
        os_ipv6_cstr(&ipaddr->ipv6, ip, sizeof(ip));
        // The brackets separate the colons of the address from the one before the port; a
        // link-local scope is printed inside them.
        snprintf(data, size, "%s%s%s:%u", "[", ip, "]", ipaddr->port);
        return data;
    case OS_IPADDR_UNIX:
        // The check at the top covers only the ip:port forms, so the unix form tests maxn against
        // its own minimum.
        chk_assert(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
        return os_unixaddr_cstr(&ipaddr->un, data, maxn);
    default:
        snprintf(data, size, "0.0.0.0:0");
        return data;
    }
}

char* os_ipaddr_ip_cstr(const ipaddr* ipaddr, char* data, int32_t maxn)
{
    chk_assert(ipaddr && data && maxn > 0, nullptr);
    data[0] = '\0';
    const uint8_t family = family_of(ipaddr);
    if (held(ipaddr)) {
        switch (family) {
        case OS_IPADDR_IPV4:
            return os_ipv4_cstr(ipaddr->ipv4, data, maxn);
        case OS_IPADDR_IPV6:
            return os_ipv6_cstr(&ipaddr->ipv6, data, maxn);
        case OS_IPADDR_UNIX:
            return os_unixaddr_cstr(&ipaddr->un, data, maxn);
        default:
            break;
        }
    }
    switch (family) {
    case OS_IPADDR_IPV4:
        hard_assert(maxn >= OS_IPV4_CSTR_MAXN);
        snprintf(data, static_cast<size_t>(maxn), "0.0.0.0");
        return data;
    case OS_IPADDR_IPV6:
        hard_assert(maxn >= OS_IPV6_CSTR_MAXN);
        snprintf(data, static_cast<size_t>(maxn), "::");
        return data;
    case OS_IPADDR_UNIX:
        hard_assert(maxn >= OS_UNIXADDR_CSTR_MAXN);
        return data;
    default:
        // A cleared record reaches here from outside input: refuse softly.
        chk_assert(0, nullptr);
    }
    return nullptr;
}

char* os_ipv4_cstr(const uint8_t* ipv4, char* data, int32_t maxn)
{
    chk_assert(ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN, nullptr);
    snprintf(data, static_cast<size_t>(maxn), "%u.%u.%u.%u", ipv4[0], ipv4[1], ipv4[2], ipv4[3]);
    return data;
}

char* os_ipv6_cstr(const ipv6addr* ipv6, char* data, int32_t maxn)
{
    chk_assert(ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN, nullptr);
    const uint8_t* a = ipv6->addr;
    char scope[16] = "";
    // The scope is shown only for link-local addresses, for example "%2". Sixteen bytes are enough
    // for the percent sign, ten digits and the NUL.
    if (os_ipv6_is_linklocal(ipv6) || os_ipv6_is_mc_linklocal(ipv6))
        snprintf(scope, sizeof(scope), "%%%u", ipv6->scope);
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
    // All eight groups are written with four digits and no "::" shortening, so ::1 comes out as
    // seven groups of 0000 and a final 0001.
    snprintf(data, static_cast<size_t>(maxn), "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0],
             g[1], g[2], g[3], g[4], g[5], g[6], g[7], scope);
    return data;
}

char* os_unixaddr_cstr(const unixaddr* unixaddr, char* data, int32_t maxn)
{
    chk_assert(unixaddr && data && maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
    // The precision stops the read at the end of the path array, even if the path has no NUL.
    snprintf(data, static_cast<size_t>(maxn), "%.*s", static_cast<int>(sizeof(unixaddr->path)),
             unixaddr->path);
    return data;
}

// Parses dotted decimal and needs exactly four parts. ipv4 can be changed even when the result is
// false: "10.20.300" stores 10 and 20 before failing, and "1.2.3.4.5" stores the first four parts.
// A caller that must keep its old value should parse into a temporary.
bool os_ipv4_cstr_set(uint8_t* ipv4, const char* text)
{
    chk_assert(ipv4 && text, false);
    uint8_t bytes[4] = {0, 0, 0, 0};
    int closed = 0;
    uint32_t part = 0;
    bool valid = true;
    for (const char* p = text;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            part = part * 10 + static_cast<uint32_t>(c - '0');
            // Checked after each digit, so part cannot overflow on a long run of digits.
            if (part >= 256) {
                valid = false;
                break;
            }
        } else if (c == '.' || c == '\0') {
            if (closed < 4)
                bytes[closed] = static_cast<uint8_t>(part);
            // Keeps counting past four so that a text with too many parts fails the final test;
            // the check above protects the array.
            ++closed;
            part = 0;
            if (c == '\0')
                break;
        } else {
            valid = false;
            break;
        }
    }
    const int stored = closed < 4 ? closed : 4;
    memcpy(ipv4, bytes, static_cast<size_t>(stored));
    return valid && closed == 4;
}

// Tries the two forms with an IPv4 tail first, then the general group form. A failed IPv4 attempt
// touches only the local v4, so "::ffff:1" or "::5" simply goes on to the group parser. On a false
// result *ipv6 is unchanged.
bool os_ipv6_cstr_set(ipv6addr* ipv6, const char* text)
{
    chk_assert(ipv6 && text, false);
    uint8_t v4[4];
    if (strncasecmp(text, "::ffff:", 7) == 0 && os_ipv4_cstr_set(v4, text + 7)) {
        memset(ipv6->addr, 0, sizeof(ipv6->addr));
        ipv6->addr[10] = 0xff;
        ipv6->addr[11] = 0xff;
        memcpy(ipv6->addr + 12, v4, 4);
        return true;
    }
    if (strncmp(text, "::", 2) == 0 && os_ipv4_cstr_set(v4, text + 2)) {
        memset(ipv6->addr, 0, sizeof(ipv6->addr));
        memcpy(ipv6->addr + 12, v4, 4);
        return true;
    }

    uint16_t groups[8];
    const char* rest = nullptr;
    if (!ipv6_parse_groups(text, groups, &rest))
        return false;
    uint32_t scope = 0;
    if (*rest == '%') {
        ++rest;
        if (*rest == '\0')
            return false;
        // Only a numeric scope is used: "fe80::1%3" gives 3, while "fe80::1%eth0" is accepted with
        // scope 0. A bare '%' is refused above.
        if (*rest >= '0' && *rest <= '9')
            scope = static_cast<uint32_t>(str_atoi(rest));
    }
    for (int i = 0; i < 8; ++i) {
        // Groups are stored high byte first, so fe80 becomes fe then 80.
        ipv6->addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        ipv6->addr[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
    }
    ipv6->scope = scope;
    return true;
}

int32_t os_ipv4_is_any(const uint8_t* ipv4)
{
    chk_assert(ipv4, 1);
    return (ipv4[0] | ipv4[1] | ipv4[2] | ipv4[3]) == 0 ? 1 : 0;
}

int32_t os_ipv6_is_any(const ipv6addr* ipv6)
{
    chk_assert(ipv6, 1);
    for (uint8_t b : ipv6->addr)
        if (b != 0)
            return 0;
    return 1;
}

int32_t os_ipv6_is_linklocal(const ipv6addr* ipv6)
{
    chk_assert(ipv6, 0);
    // Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf pass
    // and fec0 does not.
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80 ? 1 : 0;
}

int32_t os_ipv6_is_mc_linklocal(const ipv6addr* ipv6)
{
    chk_assert(ipv6, 0);
    // The low half of the second byte is the multicast scope, where 2 means link-local. The high
    // half holds flags and is ignored, so both ff02 and ff12 match.
    return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 2 ? 1 : 0;
}

// ---- poller release ----

void os_poller_kill(os_poller* poller)
{
    chk_assert(poller, );
    if (poller->kill != nullptr)
        poller->kill(poller);
}

// Runs kill before exit, and exit is read from the poller afterwards, so a kill callback must
// leave the poller's memory valid. The poller is not touched once exit has returned. Without an
// exit callback the result is 0.
int32_t os_poller_exit(os_poller* poller)
{
    chk_assert(poller, -1);
    if (poller->kill != nullptr)
        poller->kill(poller);
    return poller->exit != nullptr ? poller->exit(poller) : 0;
}
