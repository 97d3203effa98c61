#!/bin/sh
# Times zqdd's URL input and its E01 images against the peer tools, one run each, and prints the
# ratios (zqdd time / peer time):
#   http   zqdd if=http://127.0.0.1:PORT/in of=/dev/null bs=4M   (a loopback lighttpd)
#          against curl fetching the same 4 MiB ranges over one connection (aim <= 1.25),
#          and, for information, against one streaming curl fetch of the whole file
#   e01    zqdd if=rnd of=out.E01 (no compression, MD5 and SHA-1 stored)
#          against ewfacquire -c none -d sha1 (aim <= 1.15)
#   e01    zqdd if=out.E01 of=/dev/null against ewfexport to standard output (aim <= 1.2)
#
# Usage: bench/url_bench.sh [zqdd binary]
#   ZQDD          the binary (default: build/src/opt/zqdd/zqdd beside this script's repository)
#   BENCH_DIR     where the inputs and outputs go (default: a new directory in /tmp)
#   BENCH_SIZE    size of the served file in MiB (default 1024)
#   BENCH_E01     size of the E01 input in MiB (default 256)
set -eu

e01_mib=${BENCH_E01:-256}
for tool in lighttpd curl ewfacquire ewfexport python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed (scripts/deps.sh installs it)" >&2
        exit 1
    fi
done

server_pid=""
bench_cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
}
files="www lighttpd.conf lighttpd.err rnd zq.E01 ewf.E01 ranges.cfg"
prefix=url_bench
# shellcheck source=bench/bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"

# ---- http: a loopback lighttpd on a free port -----------------------------------------------
mkdir -p "$dir/www"
echo "input: $size_mib MiB of random data served by lighttpd, $e01_mib MiB for E01, in $dir" >&2
head -c $((size_mib * 1048576)) /dev/urandom >"$dir/www/in"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/lighttpd.err"
EOF
lighttpd -D -f "$dir/lighttpd.conf" &
server_pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then
        echo "lighttpd did not start" >&2
        exit 1
    fi
    sleep 0.05
done
url="http://127.0.0.1:$port/in"

# The same 4 MiB ranges as zqdd asks for, in one curl run (one connection, reused).
bs=4194304
size=$((size_mib * 1048576))
off=0
: >"$dir/ranges.cfg"
while [ $off -lt $size ]; do
    end=$((off + bs - 1))
    if [ $end -ge $size ]; then end=$((size - 1)); fi
    if [ $off -gt 0 ]; then echo next >>"$dir/ranges.cfg"; fi
    printf 'url = "%s"\nrange = "%d-%d"\noutput = "/dev/null"\n' "$url" $off $end >>"$dir/ranges.cfg"
    off=$((off + bs))
done

t_zq=$(timed - "$zqdd" "if=$url" of=/dev/null bs=4M)
t_ranges=$(timed - curl -s -K "$dir/ranges.cfg")
t_stream=$(timed - curl -s -o /dev/null "$url")
echo "http  zqdd bs=4M            ${t_zq} s"
echo "http  curl, the same ranges ${t_ranges} s   ratio $(ratio "$t_zq" "$t_ranges") (aim <= 1.25)"
echo "http  curl, one stream      ${t_stream} s   ratio $(ratio "$t_zq" "$t_stream")"
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
rm -rf "$dir/www"

# ---- E01: write and read ---------------------------------------------------------------------
head -c $((e01_mib * 1048576)) /dev/urandom >"$dir/rnd"
t_zw=$(timed "$dir/zq.E01" "$zqdd" "if=$dir/rnd" "of=$dir/zq.E01" bs=4M)
t_ew=$(timed "$dir/ewf.E01" ewfacquire -u -q -c none -d sha1 -t "$dir/ewf" "$dir/rnd")
echo "e01   write zqdd            ${t_zw} s"
echo "e01   write ewfacquire      ${t_ew} s   ratio $(ratio "$t_zw" "$t_ew") (aim <= 1.15)"
t_zr=$(timed - "$zqdd" "if=$dir/zq.E01" of=/dev/null bs=4M)
t_er=$(timed - sh -c "ewfexport -u -q -f raw -t - '$dir/ewf.E01' >/dev/null")
echo "e01   read zqdd             ${t_zr} s"
echo "e01   read ewfexport        ${t_er} s   ratio $(ratio "$t_zr" "$t_er") (aim <= 1.2)"
