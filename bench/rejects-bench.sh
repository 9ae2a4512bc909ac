#!/usr/bin/env bash
# Measures the memory logimport needs for the lines it rejects: the peak
# resident size of a run over a log of malformed packet lines, without and
# with --rejects, and of a follower with --rejects while more such lines are
# appended to its log. Then it kills the follower with SIGKILL and checks that
# the rejects file holds every line the follower committed, in order, once.
#
# Usage: bench/rejects-bench.sh [BUILD_DIR]
#   BUILD_DIR  build tree holding bin/logimport (default build/ beside bench/)
# BENCH_BAD_MB (200) megabytes of bad lines for the whole-file runs,
# BENCH_FOLLOW_MB (50) for the follower. Needs GNU time and sqlite3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
bad_mb=${BENCH_BAD_MB:-200}
follow_mb=${BENCH_FOLLOW_MB:-50}

logimport=$build_dir/bin/logimport
[[ -x $logimport ]] || { echo "rejects-bench: $logimport not found; build first (scripts/build.sh)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "rejects-bench: /usr/bin/time is missing (Debian package time)" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "rejects-bench: sqlite3 is missing" >&2; exit 2; }

work_dir=$(mktemp -d -t att-rejects-bench.XXXXXX)
follower=
cleanup() {
    if [[ -n $follower ]]; then
        kill -9 "$follower" 2>/dev/null || true
    fi
    rm -rf "$work_dir"
}
trap cleanup EXIT

# bad_lines MEGABYTES FIRST: packet lines of 72 bytes whose fourth record byte
# is no hexadecimal token, numbered from FIRST so that each line is its own.
bad_lines() {
    awk -v n=$(($1 * 1024 * 1024 / 72)) -v first="$2" 'BEGIN {
        for (i = first; i < first + n; i++)
            printf "A5 00 00 30 39 C0 00 00 00 01 %08X ZZ 0C 3B 8E 20 00 01 00 00 00\n", i
    }'
}

db=$work_dir/att.db
connection="Provider=SQLite;Data Source=$db"
"$logimport" --create-schema --connection "$connection" 2>/dev/null

bad_lines "$bad_mb" 0 >"$work_dir/bad.log"
echo "whole-file run over $(du -m "$work_dir/bad.log" | cut -f1) MB of bad lines ($(wc -l <"$work_dir/bad.log") lines):"
for rejects in no yes; do
    args=(--quiet --connection "$connection")
    [[ $rejects == yes ]] && args+=(--rejects "$work_dir/rejects.txt" --report "$work_dir/report.json")
    /usr/bin/time -f "%M %e" -o "$work_dir/time" "$logimport" "${args[@]}" "$work_dir/bad.log" >/dev/null
    read -r peak_kb seconds <"$work_dir/time"
    printf '  %-24s peak %4d MB, %6.1f s\n' "--rejects $rejects:" $((peak_kb / 1024)) "$seconds"
done
cmp -s "$work_dir/bad.log" "$work_dir/rejects.txt" || { echo "rejects-bench: the rejects file differs from the log" >&2; exit 1; }

# The follower: the log grows by BENCH_FOLLOW_MB in chunks of 8 MB.
log=$work_dir/live.log
: >"$log"
"$logimport" --follow --quiet --connection "$connection" --rejects "$work_dir/live-rejects.txt" "$log" \
    >/dev/null 2>"$work_dir/follower.err" &
follower=$!
appended=0
chunk=0
while ((appended < follow_mb)); do
    bad_lines 8 $((chunk * 200000 + 100000000)) >>"$log"
    appended=$((appended + 8))
    chunk=$((chunk + 1))
done
expected=$(stat -c %s "$log")
for _ in $(seq 1 600); do
    [[ -f $work_dir/live-rejects.txt && $(stat -c %s "$work_dir/live-rejects.txt") -ge $expected ]] && break
    sleep 0.1
done
# The checkpoint is committed just after the lines' rejects are written.
sleep 1
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$follower/status")
kill -9 "$follower"
wait "$follower" 2>/dev/null || true
follower=
committed=$(sqlite3 "$db" "select ByteOffset from LogCheckpoint")
printf 'follower over %d MB of bad lines: peak %d MB; killed with SIGKILL after committing %d of %d bytes\n' \
    "$appended" $((peak_kb / 1024)) "$committed" "$expected"
if ! cmp -s <(head -c "$committed" "$log") <(head -c "$committed" "$work_dir/live-rejects.txt"); then
    echo "rejects-bench: the follower's rejects file lacks committed lines" >&2
    exit 1
fi
echo "the follower's rejects file holds every committed line, in order"
