# Shared part of the bench scripts (sourced, not run): the zqdd binary, the work directory and
# the timing of one command. Before sourcing, a script sets `files` (the names it creates in the
# directory, removed at the end) and `prefix` (of the directory it makes when BENCH_DIR is not
# given) and may set `base` (where that directory goes, default /tmp); BENCH_REPEAT sets the
# runs per command whose fastest counts (default: the script's `repeat`, else 1).

here=$(cd "$(dirname "$0")/.." && pwd)
zqdd=${1:-${ZQDD:-$here/build/src/opt/zqdd/zqdd}}
size_mib=${BENCH_SIZE:-1024}
repeat=${BENCH_REPEAT:-${repeat:-1}}
if [ ! -x "$zqdd" ]; then
    echo "zqdd binary not found: $zqdd (build it first, or give its path)" >&2
    exit 1
fi

dir=${BENCH_DIR:-}
own_dir=0
if [ -z "$dir" ]; then
    dir=$(mktemp -d "${base:-/tmp}/$prefix.XXXXXX")
    own_dir=1
fi
cleanup() {
    # A script may define bench_cleanup (stopping its servers, say); it runs first.
    if command -v bench_cleanup >/dev/null 2>&1; then bench_cleanup; fi
    for f in $files err; do rm -rf "${dir:?}/$f"; done
    if [ "$own_dir" = 1 ]; then rmdir "$dir" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }

# Seconds the fastest of $repeat runs of a command takes. The first argument names a file to
# remove before each run (the command's output file), or "-". The command's output is
# discarded; a failure ends the script.
timed() {
    out=$1
    shift
    best=""
    i=0
    while [ "$i" -lt "$repeat" ]; do
        [ "$out" = - ] || [ "$out" = /dev/null ] || rm -f "$out"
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

# $1 / $2 with $3 decimals, two by default ("-" when $2 is 0).
ratio() { echo "$1 $2 ${3:-2}" | awk '{ if ($2 > 0) printf("%." $3 "f", $1 / $2); else print "-" }'; }
