#!/bin/sh
# Times zqdd against GNU dd on the same copies, one run each, and prints the ratios
# (zqdd time / dd time; below 1.10 is within 10% of dd):
#   1 GiB file -> file      bs=2M and bs=64k
#   1 GiB file -> /dev/null bs=2M and bs=64k
#
# Usage: bench/copy_bench.sh [zqdd binary]
#   ZQDD        the binary (default: build/src/opt/zqdd/zqdd beside this script's repository)
#   BENCH_DIR   where the 1 GiB input and the outputs go (default: a new directory in /tmp)
#   BENCH_SIZE  input size in MiB (default 1024)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
zqdd=${1:-${ZQDD:-$here/build/src/opt/zqdd/zqdd}}
size_mib=${BENCH_SIZE:-1024}
if [ ! -x "$zqdd" ]; then
    echo "zqdd binary not found: $zqdd (build it first, or give its path)" >&2
    exit 1
fi
if ! command -v dd >/dev/null 2>&1; then
    echo "GNU dd not found" >&2
    exit 1
fi

dir=${BENCH_DIR:-}
own_dir=0
if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/zqdd_bench.XXXXXX)
    own_dir=1
fi
cleanup() {
    rm -f "$dir/in" "$dir/out_zqdd" "$dir/out_dd"
    if [ "$own_dir" = 1 ]; then rmdir "$dir" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }

# Seconds one command takes; its output is discarded, a failure ends the run.
timed() {
    t0=$(now)
    if ! "$@" >/dev/null 2>"$dir/err"; then
        echo "failed: $*" >&2
        cat "$dir/err" >&2
        exit 1
    fi
    t1=$(now)
    echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }'
}

echo "input: $size_mib MiB of random data in $dir" >&2
head -c $((size_mib * 1048576)) /dev/urandom > "$dir/in"
# Warm the page cache the same way for both programs.
cat "$dir/in" > /dev/null

printf '%-26s %10s %10s %8s\n' "copy" "zqdd [s]" "dd [s]" "ratio"
for target in file null; do
    for bs in 2M 64k; do
        if [ "$target" = file ]; then
            oz="$dir/out_zqdd"
            od="$dir/out_dd"
        else
            oz=/dev/null
            od=/dev/null
        fi
        rm -f "$dir/out_zqdd" "$dir/out_dd"
        tz=$(timed "$zqdd" if="$dir/in" of="$oz" bs=$bs status=noxfer)
        td=$(timed dd if="$dir/in" of="$od" bs=$bs)
        if [ "$target" = file ] && ! cmp -s "$dir/in" "$dir/out_zqdd"; then
            echo "zqdd output differs from its input (bs=$bs)" >&2
            exit 1
        fi
        ratio=$(echo "$tz $td" | awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else print "-" }')
        printf '%-26s %10s %10s %8s\n' "file -> $target bs=$bs" "$tz" "$td" "$ratio"
    done
done
