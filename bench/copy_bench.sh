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

repeat=3
files="in out_zqdd out_dd"
prefix=zqdd_bench
. "$(dirname "$0")/bench_lib.sh"
if ! command -v dd >/dev/null 2>&1; then
    echo "GNU dd not found" >&2
    exit 1
fi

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
        printf '%-26s %10s %10s %8s\n' "file -> $target bs=$bs" "$tz" "$td" "$(ratio "$tz" "$td")"
    done
done
