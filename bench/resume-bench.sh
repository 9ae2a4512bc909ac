#!/usr/bin/env bash
# Measures what --resume saves on a growing log: the full import of a
# 1,000,000-record log into an empty database (A), then, after 1,000 lines are
# appended, the resumed run that reads only those (B). A and B alternate
# (A B A B ...), each round on a fresh copy of the log and a new database, and
# the medians give the ratio B / A.
#
# Usage: bench/resume-bench.sh [BUILD_DIR [WORK_DIR]]
#   BUILD_DIR  build tree holding bin/loggen and bin/logimport (default build/ beside bench/)
#   WORK_DIR   where logs and databases go (default a temporary directory, removed afterwards)
# BENCH_RECORDS (1000000, a multiple of 10), BENCH_APPENDED_LINES (1000) and
# BENCH_ROUNDS (5) change the sizes and the number of rounds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
work_dir=${2:-}
records=${BENCH_RECORDS:-1000000}
appended_lines=${BENCH_APPENDED_LINES:-1000}
rounds=${BENCH_ROUNDS:-5}

loggen=$build_dir/bin/loggen
logimport=$build_dir/bin/logimport
for program in "$loggen" "$logimport"; do
    if [[ ! -x $program ]]; then
        echo "resume-bench: $program not found; build first (scripts/build.sh)" >&2
        exit 2
    fi
done
if [[ -z $work_dir ]]; then
    work_dir=$(mktemp -d -t att-resume-bench.XXXXXX)
    trap 'rm -rf "$work_dir"' EXIT
else
    mkdir -p "$work_dir"
fi
echo "Work directory: $work_dir"

# loggen puts 10 records in a packet line by default, and times only grow:
# the appended lines are the log's own continuation, as a terminal writes it.
"$loggen" --records $((records + appended_lines * 10)) --seed 1 --out "$work_dir/whole.log"
head -n $((records / 10)) "$work_dir/whole.log" >"$work_dir/base.log"
tail -n "$appended_lines" "$work_dir/whole.log" >"$work_dir/more.log"
rm "$work_dir/whole.log"
base_bytes=$(stat -c %s "$work_dir/base.log")
more_bytes=$(stat -c %s "$work_dir/more.log")
appended_records=$((appended_lines * 10))

db=$work_dir/resume.db
log=$work_dir/att.log
connection="Provider=SQLite;Data Source=$db"

# timed LABEL EXPECTED_SUCCESS EXPECTED_RANGE: one resumed run; appends "wall cpu" to times-LABEL.
timed() {
    local label=$1 expected=$2 range=$3
    local TIMEFORMAT='%R %U %S' timing summary
    timing=$( { time "$logimport" --resume --connection "$connection" "$log" \
                   >"$work_dir/$label.out" 2>"$work_dir/$label.err"; } 2>&1 )
    summary=$(tail -n 1 "$work_dir/$label.out")
    if [[ $summary != "Records number:$expected ; Success:$expected" ]]; then
        echo "resume-bench: $label: '$summary', expected $expected records stored" >&2
        exit 1
    fi
    if ! grep -qx "Bytes read: $range" "$work_dir/$label.err"; then
        echo "resume-bench: $label: did not read bytes $range (see $work_dir/$label.err)" >&2
        exit 1
    fi
    read -r wall user sys <<<"$timing"
    echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" >>"$work_dir/times-$label"
    echo "  $label: ${wall}s"
}

median() {  # median of column $1 of file $2
    sort -g -k "$1,$1" "$2" | awk -v c="$1" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

rm -f "$work_dir"/times-*
for round in $(seq "$rounds"); do
    echo "Round $round of $rounds"
    rm -f "$db"
    "$logimport" --create-schema --connection "$connection" 2>/dev/null
    cp "$work_dir/base.log" "$log"
    timed full "$records" "0 to $base_bytes"
    cat "$work_dir/more.log" >>"$log"
    timed resumed "$appended_records" "$base_bytes to $((base_bytes + more_bytes))"
done

full_wall=$(median 1 "$work_dir/times-full")
full_cpu=$(median 2 "$work_dir/times-full")
resumed_wall=$(median 1 "$work_dir/times-resumed")
resumed_cpu=$(median 2 "$work_dir/times-resumed")
echo
printf "%-44s %8s %8s\n" "run (median of $rounds, alternated)" "wall s" "CPU s"
printf "%-44s %8.2f %8.2f\n" "full import: $records records" "$full_wall" "$full_cpu"
printf "%-44s %8.3f %8.3f\n" "resumed: $appended_lines lines appended" "$resumed_wall" "$resumed_cpu"
awk -v a="$full_wall" -v b="$resumed_wall" -v c="$full_cpu" -v d="$resumed_cpu" \
    'BEGIN { printf "resumed / full: %.2f %% of the wall time, %.2f %% of the CPU time\n", 100 * b / a, 100 * d / c }'
