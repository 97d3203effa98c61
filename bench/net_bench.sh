#!/bin/sh
# Loopback throughput of the network library against socat, in one run (1 GiB each, 2 MiB
# calls; socat gets the same 2 MiB buffer with -b):
#   plain: net_write -> net_read (bench/net_bench_peer.cpp on both ends)
#          against socat FILE -> TCP -> TCP-LISTEN -> /dev/null
#   TLS 1.2 (ECDHE-ECDSA-AES128-GCM-SHA256, certificates made for this run):
#          net_write over tcps:// into socat OPENSSL-LISTEN -> /dev/null, and net_read over
#          tcps:// from socat OPENSSL-LISTEN serving the file,
#          against socat FILE -> OPENSSL -> OPENSSL-LISTEN -> /dev/null
# and prints the ratios (library rate / socat rate). Aim: 0.8 plain, 0.5 TLS.
#
# Usage: bench/net_bench.sh [build directory]
#   BENCH_DIR   where the input file and the certificates go (default: a new directory in
#               /dev/shm, else /tmp)
#   BENCH_SIZE  MiB moved per run (default 1024)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mib=${BENCH_SIZE:-1024}
for tool in socat openssl g++ awk; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool not found (scripts/deps.sh installs it)" >&2
        exit 1
    fi
done
for lib in net ssl zqcli conf pal log; do
    if [ ! -f "$build/src/lib$lib.a" ]; then
        echo "$build/src/lib$lib.a not found: build first (cmake --build build)" >&2
        exit 1
    fi
done

dir=${BENCH_DIR:-}
own_dir=0
if [ -z "$dir" ]; then
    base=/dev/shm
    [ -d "$base" ] && [ -w "$base" ] || base=/tmp
    dir=$(mktemp -d "$base/zqdd_net_bench.XXXXXX")
    own_dir=1
fi
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    rm -f "$dir/in" "$dir/peer" "$dir"/*.pem "$dir"/*.key "$dir"/*.csr "$dir"/*.srl "$dir/ext" \
        "$dir/zq_client.ini" "$dir/err" "$dir/rate" "$dir/openssl.log"
    if [ "$own_dir" = 1 ]; then rmdir "$dir" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

echo "building the peer program" >&2
g++ -O2 -std=c++20 -D_GNU_SOURCE -I"$here/src/lib" "$here/bench/net_bench_peer.cpp" -o "$dir/peer" \
    -Wl,--start-group "$build/src/libnet.a" "$build/src/libssl.a" "$build/src/libzqcli.a" \
    "$build/src/libconf.a" "$build/src/libpal.a" "$build/src/liblog.a" -Wl,--end-group \
    -lmbedtls -lmbedx509 -lmbedcrypto -lxxhash -lpthread -ldl

echo "certificates for localhost" >&2
(
    cd "$dir"
    ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    # shellcheck disable=SC2086
    openssl req -x509 $ec -keyout ca.key -out ca.pem -days 1 -subj /CN=net-bench-ca
    # shellcheck disable=SC2086
    openssl req $ec -keyout srv.key -out srv.csr -subj /CN=localhost
    printf 'subjectAltName=DNS:localhost\n' > ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext \
        -out srv.pem
    printf '[conf]\nca_file = %s\n' "$dir/ca.pem" > zq_client.ini
    chmod 600 zq_client.ini
) > "$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; exit 1; }

echo "input: $size_mib MiB in $dir" >&2
head -c $((size_mib * 1048576)) /dev/zero > "$dir/in"

now() { date +%s.%N; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Starts the listening side ($1) in the background, then the connecting side ($2); the rate
# is taken from the start of the connecting side until both have ended.
run() {
    recv=$1
    send=$2
    sh -c "$recv" > /dev/null 2>"$dir/err" &
    rp=$!
    pids="$pids $rp"
    sleep 0.3
    t0=$(now)
    if ! sh -c "$send" > /dev/null 2>>"$dir/err"; then
        echo "failed: $send" >&2
        cat "$dir/err" >&2
        exit 1
    fi
    if ! wait "$rp"; then
        echo "failed: $recv" >&2
        cat "$dir/err" >&2
        exit 1
    fi
    t1=$(now)
    echo "$t0 $t1 $size_mib" | awk '{ printf "%.0f", $3 / ($2 - $1) }'
}

b=2097152
tls_srv="cert=$dir/srv.pem,key=$dir/srv.key,verify=0,max-version=TLS1.2,cipher=ECDHE-ECDSA-AES128-GCM-SHA256"
export ZQ_ENV_CONF_DIR="$dir"

p=$(port)
ours_plain=$(run "'$dir/peer' listen $p $size_mib" "'$dir/peer' send tcp://127.0.0.1:$p/ $size_mib")
p=$(port)
socat_plain=$(run "socat -u -b $b TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr STDOUT" \
    "socat -u -b $b FILE:'$dir/in' TCP:127.0.0.1:$p")

p=$(port)
ours_tls_w=$(run "socat -u -b $b OPENSSL-LISTEN:$p,bind=127.0.0.1,reuseaddr,$tls_srv STDOUT" \
    "'$dir/peer' send tcps://localhost:$p/ $size_mib")
# The serving socat starts first (in the background); the library's client reads.
p=$(port)
ours_tls_r=$(run "socat -u -b $b FILE:'$dir/in' OPENSSL-LISTEN:$p,bind=127.0.0.1,reuseaddr,$tls_srv" \
    "'$dir/peer' recv tcps://localhost:$p/ $size_mib")
p=$(port)
socat_tls=$(run "socat -u -b $b OPENSSL-LISTEN:$p,bind=127.0.0.1,reuseaddr,$tls_srv STDOUT" \
    "socat -u -b $b FILE:'$dir/in' OPENSSL:localhost:$p,cafile=$dir/ca.pem,max-version=TLS1.2,cipher=ECDHE-ECDSA-AES128-GCM-SHA256")

ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }
echo "plain: net_write -> net_read $ours_plain MiB/s, socat $socat_plain MiB/s, ratio $(ratio "$ours_plain" "$socat_plain") (aim 0.8)"
echo "TLS 1.2 AES-GCM: net_write $ours_tls_w MiB/s, net_read $ours_tls_r MiB/s, socat $socat_tls MiB/s, ratios $(ratio "$ours_tls_w" "$socat_tls") / $(ratio "$ours_tls_r" "$socat_tls") (aim 0.5)"
