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

repeat=3
files="a b out"
prefix=zqdd_diff_bench
. "$(dirname "$0")/bench_lib.sh"

echo "input: two equal files of $size_mib MiB of random data in $dir, $(nproc) cores, fastest of $repeat runs" >&2
head -c $((size_mib * 1048576)) /dev/urandom > "$dir/a"
cp "$dir/a" "$dir/b"
cat "$dir/a" "$dir/b" > /dev/null

tc=$(timed - cmp "$dir/a" "$dir/b")
printf '%-22s %10s %10s %8s\n' "equal files" "zqdd [s]" "cmp [s]" "ratio"
for mode in bs bin; do
    tz=$(timed - "$zqdd" if="$dir/a" of="$dir/b" diff_mode=$mode)
    printf '%-22s %10s %10s %8s\n' "diff_mode=$mode" "$tz" "$tc" "$(ratio "$tz" "$tc")"
done

# Two changed bytes, far apart: both places are reported, and the status says "differ".
printf 'X' | dd of="$dir/b" bs=1 seek=1000000 conv=notrunc status=none
printf 'Y' | dd of="$dir/b" bs=1 seek=$((size_mib * 1048576 - 10)) conv=notrunc status=none
status=0
"$zqdd" if="$dir/a" of="$dir/b" diff_mode=bs >"$dir/out" 2>&1 || status=$?
echo "differing files: zqdd status $status; its report:"
grep -i "diff" "$dir/out" | tail -5
