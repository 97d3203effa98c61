// Host information: host name, uptime, host identifier from the MAC list, physical and
// available memory.
#define LOG_TAG "pal"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "libpal/basic/pal_err.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/network/pal_net.h"
#include "libpal/os/pal_host.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

// Answers each question about the host with a fresh query to the system, keeping nothing between
// calls. Failures come back as plain values: the name "none", or 0 for the numbers. The host
// identifier passes through two thin wrappers to the MAC lookup, which takes one entry of a list
// built elsewhere and frees that list.
char* os_gethostname(char* buf, int32_t size)
{
    if (buf == nullptr || size <= 0)
        return buf;
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        name[0] = '\0';
    if (name[0] == '\0' || strcmp(name, "(none)") == 0)
        str_safecopy_trunc(buf, static_cast<uint64_t>(size), "none");
    else
        str_safecopy_trunc(buf, static_cast<uint64_t>(size), name);
    return buf;
}

int64_t os_get_uptime()
{
    struct sysinfo si {};
    if (sysinfo(&si) != 0)
        return 0;
    return static_cast<int64_t>(si.uptime);
}

uint64_t os_mac_get_one2(int32_t order)
{
    u64_array* list = os_mac_get_all();
    if (list == nullptr)
        return 0;
    uint64_t v = 0;
    if (list->count > 0) {
        // Order 0 takes the list as it was built, 1 sorts with argument 0, and other values sort
        // with argument 1. A list without entries gives 0.
        if (order != 0)
            u64_array_sort(list, order == 1 ? 0 : 1);
        v = list->items[0];
    }
    u64_array_free(list);
    return v;
}

uint64_t os_mac_get_one()
{
    return os_mac_get_one2(0);
}

uint64_t os_get_host_id()
{
    return os_mac_get_one();
}

uint64_t os_get_mem_total()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

uint64_t os_get_mem_avail()
{
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kb = 0;
        char unit[8] = {};
        // The space in the format matches any run of blanks, so "MemAvailable:    2048 kB" gives
        // 2048 and returns 2097152 bytes.
        if (sscanf(line.c_str(), "MemAvailable: %llu %7s", &kb, unit) >= 1) {
            // Rejects a figure whose conversion to bytes would not fit 64 bits.
            if (kb > UINT64_MAX / 1024)
                return 0;
            return static_cast<uint64_t>(kb) * 1024;
        }
    }
    return 0;
}
