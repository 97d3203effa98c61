#!/bin/sh
# Times zqdd's streamOptimized VMDK writer against qemu-img on the same input, one run each,
# and prints the time and size ratios (zqdd / qemu-img; aims: time <= 1.0, size <= 1.02):
#   1 GiB input, one third each random data, zeros and text
#   zqdd if=in of=out.vmdk?pack_level=6
#   qemu-img convert -f raw -O vmdk -o subformat=streamOptimized in out.vmdk, then sync of its output
# zqdd syncs its image before it writes the header, so both runs include the sync.
# Then reading through a warm zqi cache file against reading the raw file (aim: <= 1.2).
#
# Usage: bench/vmdk_bench.sh [zqdd binary]
#   ZQDD        the binary (default: build/src/opt/zqdd/zqdd beside this script's repository)
#   BENCH_DIR   where the input and the outputs go (default: a new directory in /tmp)
#   BENCH_SIZE  input size in MiB (default 1024, rounded down to a multiple of 3)
set -eu

if ! command -v qemu-img >/dev/null 2>&1; then
    echo "qemu-img not found (Debian qemu-utils)" >&2
    exit 1
fi

files="in zqdd.vmdk qemu.vmdk in.cache in.zqi"
prefix=zqdd_vmdk_bench
# shellcheck source=bench/bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"
third=$((size_mib / 3))

echo "input: $((third * 3)) MiB (random, zeros, text) in $dir" >&2
{
    head -c $((third * 1048576)) /dev/urandom
    head -c $((third * 1048576)) /dev/zero
    yes 'The quick brown fox jumps over the lazy dog; 0123456789 abcdefghijklmnopqrstuvwxyz.' |
        head -c $((third * 1048576))
} > "$dir/in"
cat "$dir/in" > /dev/null

t_q=$(timed "$dir/qemu.vmdk" sh -c "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized '$dir/in' '$dir/qemu.vmdk' && sync -f '$dir/qemu.vmdk'")
t_z=$(timed "$dir/zqdd.vmdk" "$zqdd" "if=$dir/in" "of=$dir/zqdd.vmdk?pack_level=6" bs=4M)
s_q=$(stat -c %s "$dir/qemu.vmdk")
s_z=$(stat -c %s "$dir/zqdd.vmdk")
if ! qemu-img compare -q -f raw -F vmdk "$dir/in" "$dir/zqdd.vmdk"; then
    echo "the zqdd image differs from its input" >&2
    exit 1
fi

printf '%-34s %12s %12s %8s\n' "vmdk, pack_level=6" "zqdd" "qemu-img" "ratio"
printf '%-34s %12s %12s %8s\n' "time [s]" "$t_z" "$t_q" "$(ratio "$t_z" "$t_q" 3)"
printf '%-34s %12s %12s %8s\n' "size [bytes]" "$s_z" "$s_q" "$(ratio "$s_z" "$s_q" 3)"

# zqi: fill the cache by writing the input over itself through it (every block lands in the
# cache, the source is only read), then read through the warm cache file.
rm -f "$dir/zqdd.vmdk" "$dir/qemu.vmdk"
if "$zqdd" "if=$dir/in" "of=$dir/in?wcache=$dir/in.cache" bs=4M conv=notrunc >/dev/null 2>"$dir/err" &&
   [ -s "$dir/in.zqi" ]; then
    cat "$dir/in.cache" > /dev/null
    t_c=$(timed - "$zqdd" "if=$dir/in.zqi" of=/dev/null bs=4M)
    t_r=$(timed - "$zqdd" "if=$dir/in" of=/dev/null bs=4M)
    printf '%-34s %12s %12s %8s\n' "read [s]: zqi cache vs raw file" "$t_c" "$t_r" "$(ratio "$t_c" "$t_r" 3)"
else
    echo "zqi cache fill failed: $(tail -1 "$dir/err")" >&2
    exit 1
fi
