#!/bin/sh
# Lines per second through the logger's text log and pcap log against an fprintf-and-fflush
# loop writing the same lines to a file, one run each, and the ratios (logger / fprintf; the aim
# is 0.8 or more).
#
# Usage: bench/log_bench.sh [build directory]
#   BENCH_LINES  lines per run (default 200000)
#   BENCH_DIR    where the log files go (default: a new directory in /tmp)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
lines=${BENCH_LINES:-200000}
for lib in liblog.a libbsv.a libbsvf.a libpal.a; do
    if [ ! -f "$build/src/$lib" ]; then
        echo "$build/src/$lib not found (build first, or give the build directory)" >&2
        exit 1
    fi
done

dir=${BENCH_DIR:-}
own_dir=0
if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/zq_log_bench.XXXXXX)
    own_dir=1
fi
cleanup() {
    rm -f "$dir/bench" "$dir/bench.cpp" "$dir/text.log" "$dir/log.pcap" "$dir/plain.log"
    if [ "$own_dir" = 1 ]; then rmdir "$dir" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

cat > "$dir/bench.cpp" <<'CPP'
// One run: mode "text", "pcap" or "fprintf", the line count and the output file; prints lines/s.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/os/pal_thread.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const char* mode = argv[1];
    const long n = atol(argv[2]);
    const char* path = argv[3];
    const int64_t t0 = os_get_mono_ns();
    if (strcmp(mode, "fprintf") == 0) {
        // The same line the text log writes: date, time, level, pid, thread, tag, function, text.
        FILE* f = fopen(path, "w");
        if (f == nullptr)
            return 1;
        char tname[128];
        os_thread_name_get(tname, sizeof(tname));
        for (long i = 0; i < n; ++i) {
            os_timespec ts{};
            os_get_timespec(&ts);
            const time_t sec = static_cast<time_t>(ts.sec);
            struct tm tm {};
            localtime_r(&sec, &tm);
            fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d.%06d %-5s %d --- [%s] %s %s(): bench line %ld of the run\n",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    ts.nsec / 1000, "INFO", getpid(), tname, "bench", "main", i);
            fflush(f);
        }
        fclose(f);
    } else {
        log2_outputs_install();
        log2_ioctl(nullptr, LOG2_CMD_CON_ON, 0, 0);
        log2_ioctl(nullptr, LOG2_CMD_FILE_SIZE, 1u << 30, 0);
        if (log2_ioctl(nullptr, LOG2_CMD_FILE_OPEN, reinterpret_cast<uint64_t>(path), 0) != 0)
            return 1;
        log2_ioctl(nullptr, LOG2_CMD_FILE_ON, 1, 0);
        for (long i = 0; i < n; ++i)
            log2_printf(nullptr, LOG2_INFO, "bench", __FILE__, __LINE__, "main", "bench line %ld of the run\n", i);
        log2_exit(nullptr);
    }
    const double secs = static_cast<double>(os_get_mono_ns() - t0) / 1e9;
    printf("%.0f\n", static_cast<double>(n) / secs);
    return 0;
}
CPP

${CXX:-c++} -std=c++20 -O2 -D_GNU_SOURCE -I"$here/src/lib" "$dir/bench.cpp" -o "$dir/bench" \
    -Wl,--start-group "$build/src/liblog.a" "$build/src/libbsv.a" "$build/src/libbsvf.a" \
    "$build/src/libpal.a" -Wl,--end-group -lxxhash -lpthread -ldl

plain=$("$dir/bench" fprintf "$lines" "$dir/plain.log")
text=$("$dir/bench" text "$lines" "$dir/text.log")
pcap=$("$dir/bench" pcap "$lines" "$dir/log.pcap")
printf '%-22s %12s lines/s\n' "fprintf + fflush" "$plain"
printf '%-22s %12s lines/s  ratio %s\n' "text log" "$text" "$(echo "$text $plain" | awk '{ printf "%.2f", $1 / $2 }')"
printf '%-22s %12s lines/s  ratio %s\n' "pcap log" "$pcap" "$(echo "$pcap $plain" | awk '{ printf "%.2f", $1 / $2 }')"
