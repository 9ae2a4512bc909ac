#!/usr/bin/env bash
# Many importers at once on one PostgreSQL server, against one COPY of the
# same distinct rows:
#
#   own      IMPORTERS importers, each on a log of its own (no record shared);
#   overlap  IMPORTERS importers on logs that share their records: log i holds
#            parts i and i+1 of the records, every second log in reverse
#            line order, so each record comes in two logs;
#
# each into new tables with the unique index on (Checktime, Userid) ("unique")
# and with a plain index on (Userid, Checktime) in its place ("plain"). Every
# run must end with exit code 0 for all importers, as many
# rows as distinct (Userid, Checktime) pairs, no pair twice, and the
# importers' Success counts adding up to the rows; else the script stops.
# The table gives, per case, the wall time until the last importer ended, the
# throughput of distinct rows, COPY's time for those rows into new tables of
# the same form, the ratio, and the largest peak memory of an importer.
#
# Usage: bench/run-pg-load.sh [BUILD_DIR [WORK_DIR]]
#   BUILD_DIR  build tree holding bin/loggen and bin/logimport (default build)
#   WORK_DIR   where logs and COPY data go (default a temporary directory,
#              removed afterwards; a given one is kept)
# LOAD_IMPORTERS (default 16), LOAD_RECORDS (records per log, default 100000),
# LOAD_CASES (default "own overlap") and LOAD_INDEXES (default "unique plain")
# change the load. The server is the one ATT_TEST_POSTGRESQL names (database
# att_load_* are made and dropped there), or else a throwaway one started with
# scripts/pg-test-server.sh for this run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z ${ATT_TEST_POSTGRESQL:-} ]]; then
    exec "$root/scripts/pg-test-server.sh" "$0" "$@"
fi

build_dir=${1:-$root/build}
work_dir=${2:-}
importers=${LOAD_IMPORTERS:-16}
records=${LOAD_RECORDS:-100000}
cases=${LOAD_CASES:-own overlap}
indexes=${LOAD_INDEXES:-unique plain}

loggen=$build_dir/bin/loggen
logimport=$build_dir/bin/logimport
for program in "$loggen" "$logimport"; do
    if [[ ! -x $program ]]; then
        echo "run-pg-load: $program not found; build first (cmake --build $build_dir)" >&2
        exit 2
    fi
done
for tool in /usr/bin/time psql; do
    if ! command -v "$tool" >/dev/null; then
        echo "run-pg-load: $tool is missing (Debian packages time and postgresql-client)" >&2
        exit 2
    fi
done
if (( records % 2 != 0 )); then
    echo "run-pg-load: LOAD_RECORDS must be even (a log of the overlap case is two halves)" >&2
    exit 2
fi

pg_env_name=pg-load
# shellcheck source=bench/pg-env.sh
source "$root/bench/pg-env.sh"

# fresh_db NAME INDEX: new, empty attendance tables, with the unique index or
# a plain one in its place.
fresh_db() {
    psql -qX -v ON_ERROR_STOP=1 -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1"
    "$logimport" --create-schema --connection "$(connection "$1")" 2>/dev/null
    if [[ $2 == plain ]]; then
        psql -qX -v ON_ERROR_STOP=1 -d "$1" -c "DROP INDEX Checkinout_Checktime_Userid" \
            -c "CREATE INDEX Checkinout_Userid_Checktime ON Checkinout (Userid, Checktime)"
    fi
}

sql() {
    psql -qXtA -v ON_ERROR_STOP=1 -d "$1" -c "$2"
}

echo "Generating logs: $importers of $records records each, and $importers overlapping ones"
half=$((records / 2))
for i in $(seq 1 "$importers"); do
    "$loggen" --records "$records" --seed $((100 + i)) --out "$work_dir/own-$i.log"
    "$loggen" --records "$half" --seed $((200 + i)) --out "$work_dir/part-$i.log"
done
for i in $(seq 1 "$importers"); do
    next=$((i % importers + 1))
    cat "$work_dir/part-$i.log" "$work_dir/part-$next.log" >"$work_dir/overlap-$i.log"
    if (( i % 2 == 0 )); then
        tac "$work_dir/overlap-$i.log" >"$work_dir/overlap-$i.tmp"
        mv "$work_dir/overlap-$i.tmp" "$work_dir/overlap-$i.log"
    fi
done

# run_case CASE INDEX: all importers at once; sets wall, rows, copy_wall, peak.
run_case() {
    local name=$1 index=$2 db=att_load_import start end pids=() i failed=0 success=0 summary
    fresh_db "$db" "$index"
    # The first run seeds Status; the importers then start together.
    sql "$db" "INSERT INTO Status SELECT n, n, CASE n WHEN 0 THEN 'In' WHEN 1 THEN 'Out' ELSE n::text END
               FROM generate_series(0, 15) n"
    start=$(date +%s.%N)
    for i in $(seq 1 "$importers"); do
        /usr/bin/time -v -o "$work_dir/$name-$i.time" \
            "$logimport" --connection "$(connection "$db")" "$work_dir/$name-$i.log" \
            >"$work_dir/$name-$i.out" 2>"$work_dir/$name-$i.err" &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || { echo "run-pg-load: $name/$index: importer $((i + 1)) failed" \
                                     "(see $work_dir/$name-$((i + 1)).err)" >&2; failed=1; }
    done
    end=$(date +%s.%N)
    (( failed == 0 )) || exit 1
    wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
    for i in $(seq 1 "$importers"); do
        summary=$(tail -n 1 "$work_dir/$name-$i.out")
        [[ $summary =~ ^Records\ number:([0-9]+)\ \;\ Success:([0-9]+)$ ]] ||
            { echo "run-pg-load: $name/$index: importer $i ended with '$summary'" >&2; exit 1; }
        success=$((success + BASH_REMATCH[2]))
    done
    local counts distinct doubled expected
    # One pass: rows, distinct pairs, pairs stored more than once.
    counts=$(PGOPTIONS="$PGOPTIONS -c work_mem=256MB" sql "$db" "SELECT sum(n), count(*), count(*) FILTER (WHERE n > 1)
                                FROM (SELECT count(*) AS n FROM Checkinout GROUP BY Userid, Checktime) g")
    IFS='|' read -r rows distinct doubled <<<"$counts"
    if [[ $name == own ]]; then expected=$((importers * records)); else expected=$((importers * half)); fi
    if [[ $rows != "$expected" || $distinct != "$expected" || $doubled != 0 || $success != "$rows" ]]; then
        echo "run-pg-load: $name/$index: $rows rows, $distinct distinct pairs, $doubled doubled," \
             "Success adds up to $success; expected $expected rows" >&2
        exit 1
    fi
    peak=$(cat "$work_dir/$name"-*.time | awk '/Maximum resident set size/ { if ($NF > m) m = $NF }
                                                 END { printf "%.1f", m / 1024 }')

    sql "$db" "\\copy (SELECT Userid, Checktime, Checktype, Sensorid, WorkType, AttFlag, OpenDoorFlag
                        FROM Checkinout ORDER BY Checktime, Userid) TO '$work_dir/rows.copy'" >/dev/null
    fresh_db att_load_copy "$index"
    sql att_load_copy "INSERT INTO Status SELECT n, n, n::text FROM generate_series(0, 15) n"
    start=$(date +%s.%N)
    psql -qX -v ON_ERROR_STOP=1 -d att_load_copy \
        -c "\\copy Checkinout (Userid, Checktime, Checktype, Sensorid, WorkType, AttFlag, OpenDoorFlag) FROM '$work_dir/rows.copy'"
    end=$(date +%s.%N)
    copy_wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
    psql -qX -c "DROP DATABASE $db" -c "DROP DATABASE att_load_copy"
}

lines=()
for name in $cases; do
    for index in $indexes; do
        run_case "$name" "$index"
        lines+=("$(awk -v c="$name" -v x="$index" -v w="$wall" -v r="$rows" -v k="$copy_wall" -v p="$peak" 'BEGIN {
            printf "%-8s %-7s %9d %8.2f %10.0f %8.2f %8.2f %9.1f", c, x, r, w, r / w, k, k / w, p }')")
        echo "  ${lines[-1]}"
    done
done

echo
echo "PostgreSQL $(psql -qXtA -c 'SHOW server_version'), $importers importers, $records records per log," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-8s %-7s %9s %8s %10s %8s %8s %9s\n" case index rows "wall s" "rows/s" "COPY s" "vs COPY" "peak MiB"
printf '%s\n' "${lines[@]}"
