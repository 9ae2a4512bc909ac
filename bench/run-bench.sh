#!/usr/bin/env bash
# Measures logimport on generated logs: a million records into an empty
# database, into one already holding a million other rows, the same log again
# (every record a repeat), and a tenth of the log, whose peak memory should
# match the full one's because the log is streamed.
#
# Usage: bench/run-bench.sh [BUILD_DIR [WORK_DIR]]
#   BUILD_DIR  build tree holding bin/loggen and bin/logimport (default build)
#   WORK_DIR   where logs and databases go (default a temporary directory,
#              removed afterwards; a given one is kept)
# BENCH_RECORDS and BENCH_SMALL_RECORDS change the two log sizes.
set -euo pipefail

build_dir=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
work_dir=${2:-}
records=${BENCH_RECORDS:-1000000}
small_records=${BENCH_SMALL_RECORDS:-100000}

loggen=$build_dir/bin/loggen
logimport=$build_dir/bin/logimport
for program in "$loggen" "$logimport"; do
    if [[ ! -x $program ]]; then
        echo "run-bench: $program not found; build first (cmake --build $build_dir)" >&2
        exit 2
    fi
done
if [[ ! -x /usr/bin/time ]]; then
    echo "run-bench: /usr/bin/time is missing; install the Debian package 'time'" >&2
    exit 2
fi

if [[ -z $work_dir ]]; then
    work_dir=$(mktemp -d -t att-bench.XXXXXX)
    trap 'rm -rf "$work_dir"' EXIT
else
    mkdir -p "$work_dir"
fi
echo "Work directory: $work_dir"

rows=()

create_db() {
    rm -f "$1"
    "$logimport" --create-schema --connection "Provider=SQLite;Data Source=$1" 2>/dev/null
}

# import LABEL DB LOG EXPECTED_SUCCESS: one timed run, added to the table.
import() {
    local label=$1 db=$2 log=$3 expected=$4
    local stats=$work_dir/$label.time
    local summary
    # Only the summary line is kept: a repeat run prints a message per record.
    summary=$(/usr/bin/time -v -o "$stats" \
        "$logimport" --connection "Provider=SQLite;Data Source=$db" "$log" 2>"$work_dir/$label.err" | tail -n 1)
    if [[ ! $summary =~ ^Records\ number:([0-9]+)\ \;\ Success:([0-9]+)$ ]]; then
        echo "run-bench: $label: no summary line (see $work_dir/$label.err)" >&2
        exit 1
    fi
    local count=${BASH_REMATCH[1]} success=${BASH_REMATCH[2]}
    if [[ $success != "$expected" ]]; then
        echo "run-bench: $label: stored $success records, expected $expected" >&2
        exit 1
    fi
    local wall cpu rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0
                                                  for (i = 1; i <= n; i++) s = s * 60 + p[i]
                                                  print s }' "$stats")
    # CPU well below wall time means the run waits on the disk.
    cpu=$(awk '/(User|System) time \(seconds\)/ { s += $NF } END { print s }' "$stats")
    rss=$(awk '/Maximum resident set size/ { print $NF }' "$stats")
    rows+=("$(awk -v l="$label" -v c="$count" -v s="$success" -v w="$wall" -v u="$cpu" -v r="$rss" 'BEGIN {
        printf "%-28s %9d %9d %8.2f %7.2f %10.0f %8.1f", l, c, s, w, u, (w > 0 ? c / w : 0), r / 1024 }')")
    echo "  $label: $summary in ${wall}s"
}

echo "Generating logs"
"$loggen" --records "$records" --seed 1 --out "$work_dir/main.log"
"$loggen" --records "$records" --seed 2 --out "$work_dir/other.log"
"$loggen" --records "$small_records" --seed 3 --out "$work_dir/small.log"

echo "Importing"
create_db "$work_dir/fresh.db"
import "into empty db" "$work_dir/fresh.db" "$work_dir/main.log" "$records"
import "again (all repeats)" "$work_dir/fresh.db" "$work_dir/main.log" 0

create_db "$work_dir/filled.db"
import "preload other rows" "$work_dir/filled.db" "$work_dir/other.log" "$records"
import "into db with $records rows" "$work_dir/filled.db" "$work_dir/main.log" "$records"

create_db "$work_dir/small.db"
import "small log into empty db" "$work_dir/small.db" "$work_dir/small.log" "$small_records"

echo
printf "%-28s %9s %9s %8s %7s %10s %8s\n" case records stored "wall s" "CPU s" "records/s" "RSS MiB"
printf "%s\n" "${rows[@]}"
echo
echo "Database sizes:"
du -h "$work_dir"/*.db | sed 's/^/  /'
