#!/bin/sh
# Remote copies from the loopback zqsd test server, in one run, against socat streaming the
# same file and against a local copy (2 MiB blocks):
#   zqp unpacked (pack=none) into a raw file, zqp lz4 into a zqz image, zqps unpacked through
#   socat's TLS listener (certificates made for this run)
# over 1 GiB of random data and 1 GiB that is half zeros, and prints each ratio. Aim: at most
# 1.3x the time of socat for the unpacked copy; packed faster than unpacked on the half-zero
# file. Then the remote jobs, which run on the server: hash_mode=sha256 of the random file
# against a local sha256sum of the same file (aim <= 1.1), and a remote diff of two equal
# files against a local cmp (aim <= 1.0).
#
# Usage: bench/remote_bench.sh [build directory]
#   BENCH_DIR   where the files go (default: a new directory in /tmp)
#   BENCH_SIZE  MiB per input (default 1024)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mib=${BENCH_SIZE:-1024}
zqdd=$build/src/opt/zqdd/zqdd
for tool in socat openssl g++ awk python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -x "$zqdd" ] || { echo "$zqdd not found: build first (cmake --build build)" >&2; exit 1; }
for lib in pal log bsv bsvf; do
    [ -f "$build/src/lib$lib.a" ] || { echo "$build/src/lib$lib.a not found: build first" >&2; exit 1; }
done

dir=${BENCH_DIR:-}
own_dir=0
if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/zqdd_remote_bench.XXXXXX)
    own_dir=1
fi
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    rm -rf "$dir/root" "$dir/out" "$dir/server" "$dir/fifo" "$dir"/*.pem "$dir"/*.key "$dir"/*.csr \
        "$dir"/*.srl "$dir/ext" "$dir/zq_client.ini" "$dir/err" "$dir/openssl.log"
    if [ "$own_dir" = 1 ]; then rmdir "$dir" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

echo "building the test server program" >&2
g++ -O2 -std=c++20 -D_GNU_SOURCE -I"$here/tests" -I"$here/src/lib" "$here/bench/remote_bench_server.cpp" \
    "$here/tests/support/zqsd_server.cpp" "$here/tests/support/zqsd_server_jobs.cpp" -o "$dir/server" \
    -Wl,--start-group "$build/src/libpal.a" "$build/src/liblog.a" "$build/src/libbsv.a" "$build/src/libbsvf.a" \
    -Wl,--end-group -lgtest -llz4 -lmbedcrypto -lxxhash -lcrypto -ldl -lpthread

echo "certificates for localhost" >&2
(
    cd "$dir"
    ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    # shellcheck disable=SC2086
    openssl req -x509 $ec -keyout ca.key -out ca.pem -days 1 -subj /CN=remote-bench-ca
    # shellcheck disable=SC2086
    openssl req $ec -keyout srv.key -out srv.csr -subj /CN=localhost
    printf 'subjectAltName=DNS:localhost\n' > ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext -out srv.pem
    printf '[conf]\nca_file = %s\n' "$dir/ca.pem" > zq_client.ini
    chmod 600 zq_client.ini
) > "$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; exit 1; }
export ZQ_ENV_CONF_DIR="$dir"

mkdir -p "$dir/root" "$dir/out"
half=$((size_mib / 2))
echo "inputs: $size_mib MiB random, $size_mib MiB half zeros, in $dir" >&2
head -c $((size_mib * 1048576)) /dev/urandom > "$dir/root/random.bin"
{ head -c $((half * 1048576)) /dev/zero; head -c $(((size_mib - half) * 1048576)) "$dir/root/random.bin"; } \
    > "$dir/root/half.bin"

# The server runs until its standard input (a FIFO held open by this shell) closes.
mkfifo "$dir/fifo"
"$dir/server" "$dir/root" < "$dir/fifo" > "$dir/err" &
pids="$pids $!"
exec 9> "$dir/fifo"
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$dir/err" ] && break; sleep 0.1; done
srv_port=$(head -1 "$dir/err")
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tls_port=$(port)
tls_srv="cert=$dir/srv.pem,key=$dir/srv.key,verify=0,nodelay"
socat OPENSSL-LISTEN:"$tls_port",bind=127.0.0.1,reuseaddr,fork,"$tls_srv" TCP:127.0.0.1:"$srv_port",nodelay \
    2>/dev/null &
pids="$pids $!"
sleep 0.3

now() { date +%s.%N; }
# Seconds a command takes; its failure ends the run.
timed() {
    t0=$(now)
    if ! sh -c "$1" > /dev/null 2>"$dir/err.run"; then
        echo "failed: $1" >&2
        cat "$dir/err.run" >&2
        exit 1
    fi
    t1=$(now)
    rm -f "$dir/out"/*
    echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }'
}
# socat streaming a file from a listening side to a connecting one; seconds.
socat_timed() {
    listen=$1
    connect=$2
    sh -c "$listen" > /dev/null 2>/dev/null &
    lp=$!
    sleep 0.3
    t0=$(now)
    sh -c "$connect" 2>/dev/null
    wait "$lp" || true
    t1=$(now)
    rm -f "$dir/out"/*
    echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }'
}
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }
rate() { echo "$1" | awk -v m="$size_mib" '{ printf "%.0f MiB/s", m / $1 }'; }

bs=2M
url="zqp://127.0.0.1:$srv_port"
surl="zqps://localhost:$tls_port"
for f in random half; do
    local_s=$(timed "'$zqdd' if='$dir/root/$f.bin' of='$dir/out/$f.raw' bs=$bs")
    plain_s=$(timed "'$zqdd' 'if=$url/$f.bin?pack=none' of='$dir/out/$f.raw' bs=$bs")
    lz4_s=$(timed "'$zqdd' 'if=$url/$f.bin' of='$dir/out/$f.zqz' bs=$bs")
    tls_s=$(timed "'$zqdd' 'if=$surl/$f.bin?pack=none' of='$dir/out/$f.raw' bs=$bs")
    p=$(port)
    socat_s=$(socat_timed "socat -u -b 2097152 TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr OPEN:'$dir/out/$f.socat',creat,trunc" \
        "socat -u -b 2097152 FILE:'$dir/root/$f.bin' TCP:127.0.0.1:$p")
    p=$(port)
    socat_tls_s=$(socat_timed "socat -u -b 2097152 OPENSSL-LISTEN:$p,bind=127.0.0.1,reuseaddr,cert=$dir/srv.pem,key=$dir/srv.key,verify=0 OPEN:'$dir/out/$f.socat',creat,trunc" \
        "socat -u -b 2097152 FILE:'$dir/root/$f.bin' OPENSSL:localhost:$p,cafile=$dir/ca.pem")
    echo "$f ($size_mib MiB):"
    echo "  local copy            ${local_s}s  $(rate "$local_s")"
    echo "  zqp unpacked          ${plain_s}s  $(rate "$plain_s")   time / socat -u: $(ratio "$plain_s" "$socat_s") (aim <= 1.3)"
    echo "  zqp lz4 into zqz      ${lz4_s}s  $(rate "$lz4_s")   time / zqp unpacked: $(ratio "$lz4_s" "$plain_s")"
    echo "  zqps unpacked         ${tls_s}s  $(rate "$tls_s")   time / socat TLS: $(ratio "$tls_s" "$socat_tls_s")"
    echo "  socat -u plain        ${socat_s}s  $(rate "$socat_s")"
    echo "  socat -u TLS          ${socat_tls_s}s  $(rate "$socat_tls_s")"
    echo "  zqp unpacked / local copy: $(ratio "$plain_s" "$local_s")"
done

# The remote jobs: the data stays on the server.
cp "$dir/root/random.bin" "$dir/root/copy.bin"
sum_s=$(timed "sha256sum '$dir/root/random.bin'")
rhash_s=$(timed "'$zqdd' 'if=$url/random.bin' hash_mode=sha256 bs=$bs")
cmp_s=$(timed "cmp '$dir/root/random.bin' '$dir/root/copy.bin'")
rdiff_s=$(timed "'$zqdd' 'if=$url/random.bin' 'of=$url/copy.bin' diff_mode=bs bs=$bs")
echo "remote jobs ($size_mib MiB):"
echo "  remote sha256         ${rhash_s}s  $(rate "$rhash_s")   time / local sha256sum: $(ratio "$rhash_s" "$sum_s") (aim <= 1.1)"
echo "  remote diff (equal)   ${rdiff_s}s  $(rate "$rdiff_s")   time / local cmp: $(ratio "$rdiff_s" "$cmp_s") (aim <= 1.0)"
echo "  local sha256sum       ${sum_s}s  $(rate "$sum_s")"
echo "  local cmp             ${cmp_s}s  $(rate "$cmp_s")"
