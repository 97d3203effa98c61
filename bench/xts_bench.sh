#!/bin/sh
# AES-256-XTS throughput of zqdd against OpenSSL's single core, in one run:
#   - the same 1 GiB enciphered by zqdd through a device key (of=/dev/null?alg=aes&key=...: every
#     block is enciphered into the device's scratch buffer before the write) and through the
#     stream cipher (ZQ_CRYPT_NAME/ZQ_CRYPT_KEY, of=/dev/null);
#   - single thread: bs=64k on one CPU (taskset -c 0). Blocks of 64 KiB and less are enciphered
#     on the copy's own thread, so the cipher pool stays idle (its size is not a knob of the
#     program; a larger block on one CPU would only measure pool threads taking turns);
#   - pooled: bs=2M on every CPU; the copy reads the next block while it enciphers this one and
#     gives the cipher pool just the pieces that keep pace with those reads (one on a processor
#     that enciphers faster than the page cache reads, up to one per CPU on a slow one);
#   - a plain copy of the same input at both block sizes: what reading and writing cost alone,
#     from which the cipher's own share is worked out;
#   - `openssl speed -evp aes-256-xts -bytes 1048576`, OpenSSL's single-core figure.
#
# Usage: bench/xts_bench.sh [zqdd binary]
#   ZQDD        the binary (default: build/src/opt/zqdd/zqdd beside this script's repository)
#   BENCH_DIR   where the 1 GiB input goes (default: a new directory in /dev/shm, else /tmp)
#   BENCH_SIZE  input size in MiB (default 1024)
#   BENCH_BS    block size of the pooled runs (default 2M)
set -eu

files="in"
prefix=zqdd_xts_bench
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=/tmp
. "$(dirname "$0")/bench_lib.sh"
bs=${BENCH_BS:-2M}
for tool in openssl taskset awk; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool not found" >&2
        exit 1
    fi
done

# Throughput in MiB/s of one command over the input (the fastest of BENCH_REPEAT runs).
rate() {
    t=$(timed - "$@")
    echo "$t $size_mib" | awk '{ printf "%.0f", $2 / $1 }'
}

# A fresh key for this run only; it is handed over in the name and the environment, never
# printed.
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
ckey=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')

echo "input: $size_mib MiB of random data in $dir, bs=$bs, $(nproc) CPUs" >&2
head -c $((size_mib * 1048576)) /dev/urandom > "$dir/in"
cat "$dir/in" > /dev/null

# Each run takes its block size and the command that starts it: "env" for every CPU,
# "taskset -c 0" for one.
plain() { b=$1; shift; "$@" "$zqdd" if="$dir/in" of=/dev/null bs="$b"; }
device() { b=$1; shift; "$@" "$zqdd" if="$dir/in" "of=/dev/null?alg=aes&key=$key" bs="$b"; }
stream() { b=$1; shift; "$@" env ZQ_CRYPT_NAME=aes ZQ_CRYPT_KEY="$ckey" "$zqdd" if="$dir/in" of=/dev/null bs="$b"; }

# OpenSSL: the last line is "aes-256-xts <rate>k" in 1000s of bytes per second.
ossl=$(openssl speed -evp aes-256-xts -bytes 1048576 2>/dev/null | awk '
    tolower($1) == "aes-256-xts" { v = $NF; sub(/k$/, "", v); r = v * 1000 / 1048576 }
    END { if (r == "") exit 1; printf "%.0f", r }')

p1=$(rate plain 64k taskset -c 0)
d1=$(rate device 64k taskset -c 0)
s1=$(rate stream 64k taskset -c 0)
pn=$(rate plain "$bs" env)
dn=$(rate device "$bs" env)
sn=$(rate stream "$bs" env)

pct() { echo "$1 $ossl" | awk '{ printf "%.0f%%", 100 * $1 / $2 }'; }
# The cipher's own rate: the time of the enciphered copy less that of the plain copy.
alone() { echo "$1 $2" | awk '{ if ($1 < $2) printf "%.0f", 1 / (1 / $1 - 1 / $2); else printf "-" }'; }
row() { printf '%-44s %10s %11s\n' "$1" "$2" "$([ "$2" = - ] && echo - || pct "$2")"; }

n=$(nproc)
printf '\n%-44s %10s %11s\n' "" "MiB/s" "vs openssl"
row "openssl aes-256-xts, one core" "$ossl"
row "zqdd device key, one thread (bs=64k)" "$d1"
row "zqdd stream cipher, one thread (bs=64k)" "$s1"
row "zqdd device key, paced pool of $n (bs=$bs)" "$dn"
row "zqdd stream cipher, paced pool of $n (bs=$bs)" "$sn"
printf '%-44s %10s %11s\n' "zqdd plain copy, one thread (bs=64k)" "$p1" "-"
printf '%-44s %10s %11s\n' "zqdd plain copy, all CPUs (bs=$bs)" "$pn" "-"
printf '%-44s %10s %11s\n' "device key / plain copy (bs=$bs)" "$(ratio "$dn" "$pn")x" "-"
printf '%-44s %10s %11s\n' "stream cipher / plain copy (bs=$bs)" "$(ratio "$sn" "$pn")x" "-"
row "cipher share, device key, one thread" "$(alone "$d1" "$p1")"
row "cipher share, stream cipher, one thread" "$(alone "$s1" "$p1")"
row "cipher share, device key, pool" "$(alone "$dn" "$pn")"
row "cipher share, stream cipher, pool" "$(alone "$sn" "$pn")"
