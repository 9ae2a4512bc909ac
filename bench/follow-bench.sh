#!/usr/bin/env bash
# Measures logimport --follow: how soon an appended line is in the database
# (also right after a rotation: the log renamed and a new one created), and the
# CPU time the follower uses while the log stays idle.
#
# Usage: bench/follow-bench.sh [BUILD_DIR]
#   BUILD_DIR  build tree holding bin/loggen and bin/logimport (default build/ beside bench/)
# BENCH_LINES (20) lines are appended one at a time, BENCH_ROTATIONS (5)
# rotations follow, then the follower idles BENCH_IDLE_SECONDS (60). Needs sqlite3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
lines=${BENCH_LINES:-20}
rotations=${BENCH_ROTATIONS:-5}
idle_seconds=${BENCH_IDLE_SECONDS:-60}

loggen=$build_dir/bin/loggen
logimport=$build_dir/bin/logimport
for program in "$loggen" "$logimport"; do
    if [[ ! -x $program ]]; then
        echo "follow-bench: $program not found; build first (scripts/build.sh)" >&2
        exit 2
    fi
done
command -v sqlite3 >/dev/null || { echo "follow-bench: sqlite3 is missing" >&2; exit 2; }

work_dir=$(mktemp -d -t att-follow-bench.XXXXXX)
follower=
cleanup() {
    if [[ -n $follower ]]; then
        kill "$follower" 2>/dev/null || true
    fi
    rm -rf "$work_dir"
}
trap cleanup EXIT

db=$work_dir/follow.db
log=$work_dir/att.log
"$loggen" --records $((lines + rotations + 1)) --per-packet 1 --seed 3 --out "$work_dir/lines.log"
"$logimport" --create-schema --connection "Provider=SQLite;Data Source=$db" 2>/dev/null
sed -n 1p "$work_dir/lines.log" >"$log"

"$logimport" --follow --connection "Provider=SQLite;Data Source=$db" "$log" >"$work_dir/out" 2>"$work_dir/err" &
follower=$!

# Forking is slow on a busy machine; the timing below uses builtins only: the
# clock of $EPOCHREALTIME, a timed read for the pauses, and the database file's
# modification time, which a commit changes, against a marker file's.
mkfifo "$work_dir/pause"
exec 9<>"$work_dir/pause"
pause() { read -r -t "$1" -u 9 || true; }
mapfile -t all <"$work_dir/lines.log"
marker=$work_dir/marker
# committed_after START: waits for the next commit; prints the milliseconds since START.
committed_after() {
    local start=$1
    for _ in $(seq 6000); do
        if [[ $db -nt $marker ]]; then
            awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d\n", (b - a) * 1000 }'
            return
        fi
        pause 0.002
    done
    echo "follow-bench: no commit came (see $work_dir/err)" >&2
    exit 1
}
rows() { sqlite3 -cmd ".timeout 5000" "$db" "select count(*) from Checkinout"; }
stats() {  # median and largest of the numbers on standard input
    sort -n | awk '{ v[NR] = $1 } END { printf "median %d ms, largest %d ms (%d)", v[int((NR + 1) / 2)], v[NR], NR }'
}

for _ in $(seq 500); do
    (( $(rows) >= 1 )) && break
    pause 0.02
done
: >"$work_dir/append"
for i in $(seq 1 "$lines"); do
    touch "$marker"
    pause 0.3
    start=$EPOCHREALTIME
    printf '%s\n' "${all[i]}" >>"$log"
    committed_after "$start" >>"$work_dir/append"
done
: >"$work_dir/rotate"
for r in $(seq "$rotations"); do
    touch "$marker"
    pause 0.3
    mv "$log" "$log.$r"
    start=$EPOCHREALTIME
    printf '%s\n' "${all[lines + r]}" >"$log"
    committed_after "$start" >>"$work_dir/rotate"
done
expected=$((lines + rotations + 1))

# CPU time of every thread of the follower, in nanoseconds.
cpu_ns() {
    local total=0 t
    for t in /proc/"$follower"/task/*/schedstat; do
        total=$((total + $(cut -d' ' -f1 "$t")))
    done
    echo "$total"
}
sleep 2
before=$(cpu_ns)
sleep "$idle_seconds"
after=$(cpu_ns)

kill -TERM "$follower"
status=0
wait "$follower" || status=$?
follower=
if [[ $status != 0 || $(rows) != "$expected" ]]; then
    echo "follow-bench: the follower ended with $status holding $(rows) of $expected records" >&2
    exit 1
fi

echo "appended line to stored:       $(stats <"$work_dir/append")"
echo "line in a new log after rename: $(stats <"$work_dir/rotate")"
awk -v ns=$((after - before)) -v s="$idle_seconds" \
    'BEGIN { printf "idle CPU time: %.1f ms in %d s (%.3f %% of one core)\n", ns / 1e6, s, ns / 1e7 / s }'
