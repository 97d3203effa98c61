#!/bin/sh
# Times zqdd's hash job against the usual digest tools on the same file (in the page cache) and
# prints zqdd's time as a ratio to each (below 1.05 is as fast as that tool):
#   md5, sha1, sha256, sha512, sm3: openssl dgst and the coreutils *sum tools (no sm3sum)
#   xxh3 (XXH3-128): xxhsum -H2
# and, for each block-parallel p mode, its speed-up over the whole-stream mode of the same
# algorithm (aim: at least half the number of cores, or the read limit: the time of `cat` of the
# same file, printed first) and its CPU time against the whole-stream mode's (aim: 1.3 or below).
#
# Usage: bench/hash_bench.sh [zqdd binary]
#   ZQDD        the binary (default: build/src/opt/zqdd/zqdd beside this script's repository)
#   BENCH_DIR   where the input goes (default: a new directory in /tmp)
#   BENCH_SIZE  input size in MiB (default 1024)
#   BENCH_REPEAT  runs per command, the fastest counts (default 3)
#   BENCH_ALGS  the algorithms to run, blank-separated (default: md5 sha1 sha256 sha512 sm3 xxh3)
set -eu

repeat=3
files="in"
prefix=zqdd_hash_bench
. "$(dirname "$0")/bench_lib.sh"

have() { command -v "$1" >/dev/null 2>&1; }

echo "input: $size_mib MiB of random data in $dir, $(nproc) cores, fastest of $repeat runs" >&2
head -c $((size_mib * 1048576)) /dev/urandom > "$dir/in"
cat "$dir/in" > /dev/null

cpu() {
    # user + system seconds of one run
    /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.2f", $1 + $2 }'
}
tc=$(timed - cat "$dir/in")
echo "read limit (cat): $tc s"
printf '%-8s %10s   %-22s %10s %8s\n' "mode" "zqdd [s]" "peer" "peer [s]" "ratio"
for alg in ${BENCH_ALGS:-md5 sha1 sha256 sha512 sm3 xxh3}; do
    tz=$(timed - "$zqdd" if="$dir/in" hash_mode=$alg)
    peers=""
    case $alg in
    xxh3) have xxhsum && peers="xxhsum" ;;
    sm3) have openssl && peers="openssl" ;;
    *)
        have openssl && peers="openssl"
        have ${alg}sum && peers="$peers ${alg}sum"
        ;;
    esac
    for peer in $peers; do
        case $peer in
        openssl) name="openssl dgst -$alg"; tp=$(timed - openssl dgst -$alg "$dir/in") ;;
        xxhsum) name="xxhsum -H2"; tp=$(timed - xxhsum -H2 "$dir/in") ;;
        *) name="$peer"; tp=$(timed - "$peer" "$dir/in") ;;
        esac
        printf '%-8s %10s   %-22s %10s %8s\n' "$alg" "$tz" "$name" "$tp" \
            "$(ratio "$tz" "$tp")"
    done
    tpz=$(timed - "$zqdd" if="$dir/in" hash_mode=p$alg)
    printf '%-8s %10s   %-22s %10s %8s\n' "p$alg" "$tpz" "zqdd hash_mode=$alg" "$tz" \
        "$(ratio "$tpz" "$tz")"
    if [ -x /usr/bin/time ]; then
        cz=$(cpu "$zqdd" if="$dir/in" hash_mode=$alg)
        cpz=$(cpu "$zqdd" if="$dir/in" hash_mode=p$alg)
        printf '%-8s %10s   %-22s %10s %8s\n' "p$alg cpu" "$cpz" "cpu of $alg" "$cz" \
            "$(ratio "$cpz" "$cz")"
    fi
done
echo "ratio: zqdd time / peer time; for p modes the peer is the whole-stream mode (1/ratio = speed-up)" >&2
