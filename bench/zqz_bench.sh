#!/bin/sh
# Times zqdd's zqz image against the lz4 command on the same half-compressible input (MiBs of
# random data and of zeros, one after the other), one run each, and prints the ratios
# (zqdd time / lz4 time; below 1.10 is within 10% of lz4):
#   raw -> zqz   zqdd if=in of=out.zqz bs=1M     against  lz4 --fast=17 in out.lz4
#   zqz -> raw   zqdd if=out.zqz of=out bs=1M    against  lz4 -d out.lz4 out
# and the sizes of both compressed forms. zqdd makes its outputs durable before it ends (the
# file layer syncs a written file at close, the image syncs its frames before its header), the
# lz4 command does not: a second ratio compares with lz4 followed by "sync FILE" on its output.
#
# Usage: bench/zqz_bench.sh [zqdd binary]
#   ZQDD        the binary (default: build/src/opt/zqdd/zqdd beside this script's repository)
#   BENCH_DIR   where the input and the outputs go (default: a new directory in /tmp)
#   BENCH_SIZE  input size in MiB (default 1024)
#   BENCH_BS    zqdd's block size (default 1M)
set -eu

files="in in.zqz in.zqz_off in.lz4 out_zqdd out_lz4 rnd"
prefix=zqz_bench
. "$(dirname "$0")/bench_lib.sh"
bs=${BENCH_BS:-1M}
if ! command -v lz4 >/dev/null 2>&1; then
    echo "the lz4 command is not installed" >&2
    exit 1
fi

echo "input: $size_mib MiB, odd MiBs random, even MiBs zero, in $dir" >&2
: > "$dir/in"
head -c $(((size_mib + 1) / 2 * 1048576)) /dev/urandom > "$dir/rnd"
python3 - "$dir/rnd" "$dir/in" "$size_mib" <<'EOF'
import sys
rnd = open(sys.argv[1], 'rb')
zero = bytes(1 << 20)
with open(sys.argv[2], 'wb') as out:
    for i in range(int(sys.argv[3])):
        out.write(rnd.read(1 << 20) if i % 2 == 0 else zero)
EOF
rm -f "$dir/rnd"
# Warm the page cache the same way for both programs.
cat "$dir/in" > /dev/null

t_zc=$(timed - "$zqdd" "if=$dir/in" "of=$dir/in.zqz" "bs=$bs")
t_lc=$(timed - lz4 -q -f --fast=17 "$dir/in" "$dir/in.lz4")
t_lcs=$(timed - sh -c 'lz4 -q -f --fast=17 "$1" "$2" && sync "$2"' sh "$dir/in" "$dir/in.lz4")
cat "$dir/in.zqz" "$dir/in.lz4" > /dev/null
t_zd=$(timed - "$zqdd" "if=$dir/in.zqz" "of=$dir/out_zqdd" "bs=$bs")
t_ld=$(timed - lz4 -q -f -d "$dir/in.lz4" "$dir/out_lz4")
t_lds=$(timed - sh -c 'lz4 -q -f -d "$1" "$2" && sync "$2"' sh "$dir/in.lz4" "$dir/out_lz4")
cmp "$dir/in" "$dir/out_zqdd"
cmp "$dir/in" "$dir/out_lz4"

printf '%-14s %10s %10s %8s %14s %8s\n' "direction" "zqdd [s]" "lz4 [s]" "ratio" "lz4+sync [s]" "ratio"
printf '%-14s %10s %10s %8s %14s %8s\n' "raw -> zqz" "$t_zc" "$t_lc" "$(ratio "$t_zc" "$t_lc")" "$t_lcs" \
    "$(ratio "$t_zc" "$t_lcs")"
printf '%-14s %10s %10s %8s %14s %8s\n' "zqz -> raw" "$t_zd" "$t_ld" "$(ratio "$t_zd" "$t_ld")" "$t_lds" \
    "$(ratio "$t_zd" "$t_lds")"
in_b=$(stat -c %s "$dir/in")
z_b=$(stat -c %s "$dir/in.zqz")
l_b=$(stat -c %s "$dir/in.lz4")
printf 'sizes: input %s, zqz %s (%s), lz4 %s (%s)\n' "$in_b" "$z_b" "$(ratio "$z_b" "$in_b")" "$l_b" \
    "$(ratio "$l_b" "$in_b")"
