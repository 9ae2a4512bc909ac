#!/usr/bin/env bash
# Measures logimport on a PostgreSQL server against COPY of the same rows into
# the same table, with the same index and foreign key, in the same run:
#
#   A  logimport of a generated log into new, empty tables (every record new),
#      then the same log again (every record a repeat);
#   B  COPY of the rows A stored into new, empty tables, from a file, by psql;
#   D  logimport --dry-run of the same log on new, empty tables (every record
#      would be new, so it keeps every one), against A's first run.
#
# The runs alternate A B A B ... and the table gives medians, records per
# second, the ratio to COPY's throughput, and logimport's peak memory.
#
# Usage: bench/run-pg-bench.sh [BUILD_DIR [WORK_DIR]]
#   BUILD_DIR  build tree holding bin/loggen and bin/logimport (default build)
#   WORK_DIR   where logs and COPY data go (default a temporary directory,
#              removed afterwards; a given one is kept)
# BENCH_RECORDS (default 1000000) and BENCH_ROUNDS (default 3) change the log
# size and the number of A B pairs. The server is the one ATT_TEST_POSTGRESQL
# names (databases att_bench_* are made and dropped there), or else a
# throwaway one started with scripts/pg-test-server.sh for this run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z ${ATT_TEST_POSTGRESQL:-} ]]; then
    exec "$root/scripts/pg-test-server.sh" "$0" "$@"
fi

build_dir=${1:-$root/build}
work_dir=${2:-}
records=${BENCH_RECORDS:-1000000}
rounds=${BENCH_ROUNDS:-3}

loggen=$build_dir/bin/loggen
logimport=$build_dir/bin/logimport
for program in "$loggen" "$logimport"; do
    if [[ ! -x $program ]]; then
        echo "run-pg-bench: $program not found; build first (cmake --build $build_dir)" >&2
        exit 2
    fi
done
for tool in /usr/bin/time psql; do
    if ! command -v "$tool" >/dev/null; then
        echo "run-pg-bench: $tool is missing (Debian packages time and postgresql-client)" >&2
        exit 2
    fi
done

pg_env_name=pg-bench
# shellcheck source=bench/pg-env.sh
source "$root/bench/pg-env.sh"

# fresh_db NAME: new, empty attendance tables in a new database.
fresh_db() {
    psql -qX -v ON_ERROR_STOP=1 -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1"
    "$logimport" --create-schema --connection "$(connection "$1")" 2>/dev/null
}

# wall SECONDS from /usr/bin/time -v output; rss in MiB.
wall_of() {
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0
                                           for (i = 1; i <= n; i++) s = s * 60 + p[i]
                                           print s }' "$1"
}
rss_of() {
    awk '/Maximum resident set size/ { printf "%.1f", $NF / 1024 }' "$1"
}

# import DB LOG EXPECTED_SUCCESS LABEL [OPTION...]: one timed logimport run;
# sets wall and mem.
import() {
    local db=$1 log=$2 expected=$3 label=$4 summary
    # Only the summary line is kept: a repeat run prints a message per record.
    summary=$(/usr/bin/time -v -o "$work_dir/$label.time" \
        "$logimport" --connection "$(connection "$db")" "${@:5}" "$log" 2>"$work_dir/$label.err" | tail -n 1)
    if [[ ! $summary =~ ^Records\ number:([0-9]+)\ \;\ Success:([0-9]+)$ || ${BASH_REMATCH[2]} != "$expected" ]]; then
        echo "run-pg-bench: $label: expected $expected records stored, got '$summary' (see $work_dir/$label.err)" >&2
        exit 1
    fi
    wall=$(wall_of "$work_dir/$label.time")
    mem=$(rss_of "$work_dir/$label.time")
}

# copy DB: one timed COPY of the stored rows; prints the wall time.
copy() {
    local db=$1 start end
    # The Status rows the importer adds before its first record.
    psql -qX -v ON_ERROR_STOP=1 -d "$db" \
        -c "INSERT INTO Status SELECT n, n, CASE n WHEN 0 THEN 'In' WHEN 1 THEN 'Out' ELSE n::text END
            FROM generate_series(0, 15) n"
    start=$(date +%s.%N)
    psql -qX -v ON_ERROR_STOP=1 -d "$db" \
        -c "\\copy Checkinout (Userid, Checktime, Checktype, Sensorid, WorkType, AttFlag, OpenDoorFlag) FROM '$work_dir/rows.copy'"
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }'
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

echo "Generating a log of $records records"
"$loggen" --records "$records" --seed 1 --out "$work_dir/main.log"

new_walls=() repeat_walls=() copy_walls=() dry_walls=() rss=() dry_rss=()
for round in $(seq 1 "$rounds"); do
    fresh_db att_bench_import
    import att_bench_import "$work_dir/main.log" "$records" "new-$round"
    new_walls+=("$wall"); rss+=("$mem")
    import att_bench_import "$work_dir/main.log" 0 "repeat-$round"
    repeat_walls+=("$wall"); rss+=("$mem")
    if [[ $round == 1 ]]; then
        psql -qX -v ON_ERROR_STOP=1 -d att_bench_import -c "\\copy (SELECT Userid, Checktime, Checktype, Sensorid,
            WorkType, AttFlag, OpenDoorFlag FROM Checkinout ORDER BY Logid) TO '$work_dir/rows.copy'"
    fi
    fresh_db att_bench_dry
    import att_bench_dry "$work_dir/main.log" "$records" "dry-$round" --dry-run
    dry_walls+=("$wall"); dry_rss+=("$mem")
    [[ $(psql -qXtA -d att_bench_dry -c "SELECT count(*) FROM Checkinout") == 0 ]] ||
        { echo "run-pg-bench: the dry run wrote rows" >&2; exit 1; }
    fresh_db att_bench_copy
    copy_walls+=("$(copy att_bench_copy)")
    [[ $(psql -qXtA -d att_bench_copy -c "SELECT count(*) FROM Checkinout") == "$records" ]] ||
        { echo "run-pg-bench: COPY did not store $records rows" >&2; exit 1; }
    echo "  round $round: new ${new_walls[-1]} s, all repeats ${repeat_walls[-1]} s, dry run ${dry_walls[-1]} s, COPY ${copy_walls[-1]} s"
done
psql -qX -c "DROP DATABASE att_bench_import" -c "DROP DATABASE att_bench_copy" -c "DROP DATABASE att_bench_dry"

copy_median=$(printf '%s\n' "${copy_walls[@]}" | median)
row() {
    local label=$1 wall
    wall=$(printf '%s\n' "${@:2}" | median)
    awk -v l="$label" -v w="$wall" -v n="$records" -v c="$copy_median" 'BEGIN {
        printf "%-26s %8.2f %11.0f %9.2f\n", l, w, n / w, c / w }'
}
echo
echo "PostgreSQL $(psql -qXtA -c 'SHOW server_version'), $records records, medians of $rounds runs"
printf "%-26s %8s %11s %9s\n" case "wall s" "records/s" "vs COPY"
row "COPY into empty tables" "${copy_walls[@]}"
row "logimport, all new" "${new_walls[@]}"
row "logimport, all repeats" "${repeat_walls[@]}"
row "logimport --dry-run, all new" "${dry_walls[@]}"
echo "logimport peak memory (max RSS): $(printf '%s\n' "${rss[@]}" | sort -g | tail -n 1) MiB"
new_median=$(printf '%s\n' "${new_walls[@]}" | median)
dry_median=$(printf '%s\n' "${dry_walls[@]}" | median)
echo "dry run: $(awk -v d="$dry_median" -v n="$new_median" 'BEGIN { printf "%.2f", d / n }') times the import's wall time," \
     "peak memory $(printf '%s\n' "${dry_rss[@]}" | sort -g | tail -n 1) MiB"
