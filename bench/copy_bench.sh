#!/bin/sh
# Times zqdd against GNU dd on the same copies and prints the ratios (zqdd time / dd time; the
# aim is 1.05 or below):
#   1 GiB file -> file      bs=64k, 2M and 4M; dd with conv=fsync, since zqdd syncs a written
#                           image file at close
#   1 GiB file -> /dev/null bs=64k, 2M and 4M
#
# Usage: bench/copy_bench.sh [zqdd binary]
#   ZQDD        the binary (default: build/src/opt/zqdd/zqdd beside this script's repository)
#   BENCH_DIR   where the 1 GiB input and the outputs go (default: a new directory in /tmp)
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

# Seconds the fastest of $repeat runs of one command takes; the file given first is removed
# before each run (its output file, or /dev/null which is left alone). Its output is discarded,
# a failure ends the run.
timed() {
    out=$1
    shift
    best=""
    i=0
    while [ "$i" -lt "$repeat" ]; do
        [ "$out" = /dev/null ] || rm -f "$out"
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

echo "input: $size_mib MiB of random data in $dir, $(nproc) cores, fastest of $repeat runs" >&2
head -c $((size_mib * 1048576)) /dev/urandom > "$dir/in"
# Warm the page cache the same way for both programs.
cat "$dir/in" > /dev/null

printf '%-26s %10s %10s %8s\n' "copy" "zqdd [s]" "dd [s]" "ratio"
for target in file null; do
    for bs in 64k 2M 4M; do
        if [ "$target" = file ]; then
            oz="$dir/out_zqdd"
            od="$dir/out_dd"
            sync_opt=conv=fsync
        else
            oz=/dev/null
            od=/dev/null
            sync_opt=
        fi
        tz=$(timed "$oz" "$zqdd" if="$dir/in" of="$oz" bs=$bs status=noxfer)
        td=$(timed "$od" dd if="$dir/in" of="$od" bs=$bs $sync_opt)
        if [ "$target" = file ] && ! cmp -s "$dir/in" "$dir/out_zqdd"; then
            echo "zqdd output differs from its input (bs=$bs)" >&2
            exit 1
        fi
        ratio=$(echo "$tz $td" | awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else print "-" }')
        printf '%-26s %10s %10s %8s\n' "file -> $target bs=$bs" "$tz" "$td" "$ratio"
    done
done
