#!/bin/sh
# Times zqdd's comparison of two equal files (in the page cache) against cmp, and prints the
# ratios (zqdd time / cmp time):
#   diff_mode=bs   digests of 64 KiB blocks of both sides, each side read and digested in
#                  parallel (the automatic mode for local files; aim: 0.5 or below)
#   diff_mode=bin  both sides read and compared byte by byte
# then checks that a diff of files that differ in two places reports both.
#
# Usage: bench/diff_bench.sh [zqdd binary]
#   ZQDD        the binary (default: build/src/opt/zqdd/zqdd beside this script's repository)
#   BENCH_DIR   where the two inputs go (default: a new directory in /tmp)
#   BENCH_SIZE  input size in MiB (default 1024)
#   BENCH_REPEAT  runs per command, the fastest counts (default 3)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
zqdd=${1:-${ZQDD:-$here/build/src/opt/zqdd/zqdd}}
size_mib=${BENCH_SIZE:-1024}
repeat=${BENCH_REPEAT:-3}
if [ ! -x "$zqdd" ]; then
    echo "zqdd binary not found: $zqdd (build it first, or give its path)" >&2
    exit 1
fi

dir=${BENCH_DIR:-}
own_dir=0
if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/zqdd_diff_bench.XXXXXX)
    own_dir=1
fi
cleanup() {
    rm -f "$dir/a" "$dir/b" "$dir/err" "$dir/out"
    if [ "$own_dir" = 1 ]; then rmdir "$dir" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }

# Fastest of $repeat runs, in seconds. cmp and zqdd end with status 1 when the files differ;
# here they are equal, so any status but 0 ends the run.
timed() {
    best=""
    i=0
    while [ "$i" -lt "$repeat" ]; do
        t0=$(now)
        if ! "$@" >/dev/null 2>"$dir/err"; then
            echo "failed: $*" >&2
            cat "$dir/err" >&2
            exit 1
        fi
        t1=$(now)
        best=$(echo "$t0 $t1 ${best:-}" | awk '{ t = $2 - $1; if ($3 != "" && $3 < t) t = $3; printf "%.3f", t }')
        i=$((i + 1))
    done
    echo "$best"
}

echo "input: two equal files of $size_mib MiB of random data in $dir, $(nproc) cores, fastest of $repeat runs" >&2
head -c $((size_mib * 1048576)) /dev/urandom > "$dir/a"
cp "$dir/a" "$dir/b"
cat "$dir/a" "$dir/b" > /dev/null

tc=$(timed cmp "$dir/a" "$dir/b")
printf '%-22s %10s %10s %8s\n' "equal files" "zqdd [s]" "cmp [s]" "ratio"
for mode in bs bin; do
    tz=$(timed "$zqdd" if="$dir/a" of="$dir/b" diff_mode=$mode)
    printf '%-22s %10s %10s %8s\n' "diff_mode=$mode" "$tz" "$tc" \
        "$(echo "$tz $tc" | awk '{ printf "%.2f", ($2 > 0 ? $1 / $2 : 0) }')"
done

# Two changed bytes, far apart: both places are reported, and the status says "differ".
printf 'X' | dd of="$dir/b" bs=1 seek=1000000 conv=notrunc status=none
printf 'Y' | dd of="$dir/b" bs=1 seek=$((size_mib * 1048576 - 10)) conv=notrunc status=none
status=0
"$zqdd" if="$dir/a" of="$dir/b" diff_mode=bs >"$dir/out" 2>&1 || status=$?
echo "differing files: zqdd status $status; its report:"
grep -i "diff" "$dir/out" | tail -5
