#!/usr/bin/env bash
# Measures logimport against sqlite_reference, the same import written straight
# on the SQLite C API. Both import the same generated log into fresh copies of
# the same starting database, alternately (A B A B ...), and the script prints
# per case the medians of wall and CPU time, the peak memory, and the ratios
# logimport / reference. The machine is shared: read the ratios, not the
# absolute times.
#
# Usage: bench/run-bench.sh [BUILD_DIR [WORK_DIR]]
#   BUILD_DIR  build tree holding bin/loggen, bin/logimport, bin/sqlite_reference
#              (default: build/ beside bench/, wherever the script is run from)
#   WORK_DIR   where logs and databases go (default BUILD_DIR/bench-work). It is
#              kept: the logs and the starting databases are made once and
#              reused, under names that change with loggen's source and the
#              schema file.
#
# Environment (defaults in brackets):
#   BENCH_RECORDS        distinct records of the main log [1000000]
#   BENCH_SMALL_RECORDS  distinct records of the small log [100000]
#   BENCH_HISTORY_ROWS   rows already in the database of the "history" case [10000000]
#   BENCH_RESEND         percent of packets sent twice in the logs [5]
#   BENCH_PAIRS          runs of each program per case [3]
#   BENCH_CASES          cases to run, of: empty history repeats small [all four]
#   BENCH_INDEX          the index of Checkinout in every starting database:
#                        schema (as --create-schema makes it), userid-checktime,
#                        checktime-userid, unique-userid-checktime,
#                        unique-checktime-userid [schema]
#   BENCH_PROGRAMS       which to run, of: logimport reference [both]
#   BENCH_REFERENCE_ARGS extra options for sqlite_reference, e.g. --one-statement
#
# Needs /usr/bin/time (Debian package time) and sqlite3 (package sqlite3).
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=${1:-$script_dir/../build}
build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || {
    echo "run-bench: build directory ${1:-$script_dir/../build} not found; build first (scripts/build.sh)" >&2
    exit 2
}
work_dir=${2:-$build_dir/bench-work}
records=${BENCH_RECORDS:-1000000}
small_records=${BENCH_SMALL_RECORDS:-100000}
history_rows=${BENCH_HISTORY_ROWS:-10000000}
resend=${BENCH_RESEND:-5}
pairs=${BENCH_PAIRS:-3}
cases=${BENCH_CASES:-empty history repeats small}
index=${BENCH_INDEX:-schema}
programs=${BENCH_PROGRAMS:-logimport reference}
read -r -a reference_args <<<"${BENCH_REFERENCE_ARGS:-}"

loggen=$build_dir/bin/loggen
logimport=$build_dir/bin/logimport
reference=$build_dir/bin/sqlite_reference
for program in "$loggen" "$logimport" "$reference"; do
    if [[ ! -x $program ]]; then
        echo "run-bench: $program not found; build first (scripts/build.sh)" >&2
        exit 2
    fi
done
for tool in /usr/bin/time:time sqlite3:sqlite3; do
    if ! command -v "${tool%%:*}" >/dev/null; then
        echo "run-bench: ${tool%%:*} is missing; install the Debian package '${tool#*:}'" >&2
        exit 2
    fi
done
case $index in
schema | userid-checktime | checktime-userid | unique-userid-checktime | unique-checktime-userid) ;;
*) echo "run-bench: BENCH_INDEX=$index is not one of the index choices" >&2; exit 2 ;;
esac
for program in $programs; do
    [[ $program == logimport || $program == reference ]] || {
        echo "run-bench: BENCH_PROGRAMS names an unknown program: $program" >&2; exit 2; }
done

mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)
echo "Work directory: $work_dir; index: $index; $pairs runs of each program per case"

# --- inputs, made once and cached -------------------------------------------

# The terminals of the logs, registered in FingerClient as devices 1 to 20.
devices=20
first_device=5001
# The users of loggen's seed 1; the history rows belong to the same people.
first_user=1000001
users=20000
# loggen's logs start at this terminal time; the history lies before it.
log_start='2026-01-05 06:00:00'

# Cached files are named after what made them, so that a changed generator or
# schema is never measured on stale inputs.
source_key() { md5sum <"$1" | cut -c1-8; }
loggen_key=$(source_key "$script_dir/loggen.cpp")
if [[ $index == schema ]]; then
    index_key=schema-$(source_key "$script_dir/../store/schema/sqlite.sql")
else
    index_key=$index
fi

log_file() { echo "$work_dir/log-$1-d$devices-r$resend-$loggen_key.log"; }

make_log() {
    local count=$1 file
    file=$(log_file "$count")
    [[ -s $file ]] && return
    echo "Generating $file"
    "$loggen" --records "$count" --devices "$devices" --resend "$resend" --seed 1 --out "$file.tmp"
    mv "$file.tmp" "$file"
}

# The starting database of every case: the tables as --create-schema makes
# them, the devices registered, and the chosen index.
make_empty_db() {
    local db=$1
    rm -f "$db"
    "$logimport" --create-schema --connection "Provider=SQLite;Data Source=$db" 2>/dev/null
    sqlite3 "$db" "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < $devices - 1)
                   INSERT INTO FingerClient (Clientid, ClientName, RecStatus, Clientnumber)
                   SELECT $first_device + i, 'Terminal ' || (i + 1), 0, CAST(i + 1 AS TEXT) FROM d;"
    case $index in
    schema) ;;
    unique-*) "$reference" --index "${index#unique-}" --unique "$db" ;;
    *) "$reference" --index "$index" "$db" ;;
    esac
}

empty_db() {
    local db=$work_dir/start-empty-$index_key.db
    if [[ ! -s $db ]]; then
        make_empty_db "$db.tmp"
        mv "$db.tmp" "$db"
    fi
    echo "$db"
}

# Rows of the same users in the months before the log, two seconds apart,
# inserted without the index, which is then built in one go.
history_db() {
    local db=$work_dir/start-history-$history_rows-$index_key-$loggen_key.db
    if [[ ! -s $db ]]; then
        echo "Building a database of $history_rows rows (once; kept in the work directory)" >&2
        make_empty_db "$db.tmp"
        local indexes
        indexes=$(sqlite3 "$db.tmp" "SELECT sql || ';' FROM sqlite_master
                                     WHERE type = 'index' AND tbl_name = 'Checkinout' AND sql IS NOT NULL")
        sqlite3 "$db.tmp" >/dev/null <<SQL
PRAGMA cache_size = -262144;
$(sqlite3 "$db.tmp" "SELECT 'DROP INDEX \"' || name || '\";' FROM sqlite_master
                     WHERE type = 'index' AND tbl_name = 'Checkinout' AND sql IS NOT NULL")
BEGIN;
INSERT INTO Status (Statusid, StatusChar, StatusText) VALUES (0, 0, 'In'), (1, 1, 'Out');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $history_rows - 1)
INSERT INTO Checkinout (Userid, Checktime, Checktype, Sensorid, WorkType, AttFlag, OpenDoorFlag)
SELECT $first_user + (i * 104729) % $users,
       datetime(CAST(strftime('%s', '$log_start') AS INTEGER) - ($history_rows - i) * 2, 'unixepoch'),
       i % 2, CAST(1 + i % $devices AS TEXT), 0, 0, 0
FROM n;
COMMIT;
$indexes
SQL
        mv "$db.tmp" "$db"
    fi
    echo "$db"
}

# The database after the main log's import, for the repeat case.
imported_db() {
    local db=$work_dir/start-imported-$records-$index_key-$loggen_key.db
    if [[ ! -s $db ]]; then
        cp "$(empty_db)" "$db.tmp"
        "$reference" "$db.tmp" "$(log_file "$records")" >/dev/null 2>&1
        mv "$db.tmp" "$db"
    fi
    echo "$db"
}

# --- timed runs -------------------------------------------------------------

run_db=$work_dir/run.db
results=()   # "case program wall cpu rss_kib"
cleanup() { rm -f "$run_db" "$run_db-journal" "$work_dir/stats"; }
trap cleanup EXIT

# timed_run CASE PROGRAM START_DB LOG EXPECTED_SUCCESS OUT
timed_run() {
    local case_name=$1 program=$2 start=$3 log=$4 expected_success=$5 out=$6
    rm -f "$run_db-journal"
    cp "$start" "$run_db"
    # Written back now: otherwise the first commit's fsync pays for the whole copy.
    sync "$run_db"
    local before command
    before=$(sqlite3 "$run_db" "SELECT count(*) FROM Checkinout")
    if [[ $program == logimport ]]; then
        command=("$logimport" --connection "Provider=SQLite;Data Source=$run_db" "$log")
    else
        command=("$reference" "${reference_args[@]}" "$run_db" "$log")
    fi
    if ! /usr/bin/time -f '%e %U %S %M' -o "$work_dir/stats" "${command[@]}" >"$out" 2>"$work_dir/$program.err"; then
        echo "run-bench: $case_name: $program failed (see $work_dir/$program.err)" >&2
        exit 1
    fi
    if [[ $out != /dev/null ]]; then
        local summary
        summary=$(tail -n 1 "$out")
        if [[ ! $summary =~ ^Records\ number:[0-9]+\ \;\ Success:$expected_success$ ]]; then
            echo "run-bench: $case_name: $program ended with '$summary', expected Success:$expected_success" >&2
            exit 1
        fi
    fi
    local after
    after=$(sqlite3 "$run_db" "SELECT count(*) FROM Checkinout")
    if ((after - before != expected_success)); then
        echo "run-bench: $case_name: $program added $((after - before)) rows, expected $expected_success" >&2
        exit 1
    fi
    local wall user system rss
    read -r wall user system rss <"$work_dir/stats"
    local cpu
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    results+=("$case_name $program $wall $cpu $rss")
    printf '  %-9s %-10s wall %7.2f s  CPU %7.2f s  RSS %6.1f MiB\n' "$case_name" "$program" "$wall" "$cpu" \
        "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')"
}

# run_case CASE START_DB LOG EXPECTED_SUCCESS QUIET
run_case() {
    local case_name=$1 start=$2 log=$3 expected_success=$4 quiet=$5
    echo "Case $case_name: $(basename "$log") into $(basename "$start")"
    local pair program out
    for ((pair = 1; pair <= pairs; ++pair)); do
        for program in $programs; do
            out=$work_dir/$case_name-$program.out
            [[ $quiet == quiet ]] && out=/dev/null
            timed_run "$case_name" "$program" "$start" "$log" "$expected_success" "$out"
        done
    done
    # Both programs must have printed the same lines.
    if [[ $quiet != quiet && $programs == *logimport* && $programs == *reference* ]] &&
        ! cmp -s "$work_dir/$case_name-logimport.out" "$work_dir/$case_name-reference.out"; then
        echo "run-bench: $case_name: logimport and sqlite_reference printed different lines" \
             "(compare $work_dir/$case_name-*.out)" >&2
        exit 1
    fi
}

for case_name in $cases; do
    case $case_name in
    empty | history | repeats) make_log "$records" ;;
    small) make_log "$small_records" ;;
    *) echo "run-bench: unknown case $case_name" >&2; exit 2 ;;
    esac
done

for case_name in $cases; do
    case $case_name in
    empty) run_case empty "$(empty_db)" "$(log_file "$records")" "$records" loud ;;
    history) run_case history "$(history_db)" "$(log_file "$records")" "$records" loud ;;
    repeats) run_case repeats "$(imported_db)" "$(log_file "$records")" 0 quiet ;;
    small) run_case small "$(empty_db)" "$(log_file "$small_records")" "$small_records" loud ;;
    esac
done

# --- table ------------------------------------------------------------------

echo
printf '%s\n' "${results[@]}" | awk -v pairs="$pairs" -v records="$records" -v small="$small_records" '
    function median(list,    n, v, i, j, t) {
        n = split(list, v, " ")
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function show(value, format) { return value > 0 ? sprintf(format, value) : "-" }
    function peak(list,    n, v, i, m) {
        n = split(list, v, " "); m = 0
        for (i = 1; i <= n; ++i) if (v[i] + 0 > m) m = v[i] + 0
        return m
    }
    {
        key = $1 SUBSEP $2
        if (!($1 in seen)) { seen[$1] = 1; order[++cases] = $1 }
        wall[key] = wall[key] " " $3; cpu[key] = cpu[key] " " $4; rss[key] = rss[key] " " $5
        has[$2] = 1
    }
    END {
        printf "%-9s | %-21s | %-21s | %-17s | %-15s\n", "case", "wall s (median)", "CPU s (median)",
               "peak RSS MiB", "logimport/ref"
        printf "%-9s | %10s %10s | %10s %10s | %8s %8s | %7s %7s\n", "", "logimport", "reference",
               "logimport", "reference", "logimp.", "ref.", "wall", "CPU"
        for (c = 1; c <= cases; ++c) {
            name = order[c]
            a = name SUBSEP "logimport"; b = name SUBSEP "reference"
            wa = has["logimport"] ? median(wall[a]) : 0; wb = has["reference"] ? median(wall[b]) : 0
            ca = has["logimport"] ? median(cpu[a]) : 0; cb = has["reference"] ? median(cpu[b]) : 0
            ra = has["logimport"] ? peak(rss[a]) / 1024 : 0; rb = has["reference"] ? peak(rss[b]) / 1024 : 0
            median_wall[a] = wa; median_wall[b] = wb
            printf "%-9s | %10s %10s | %10s %10s | %8s %8s | %7s %7s\n", name, show(wa, "%.2f"), show(wb, "%.2f"),
                   show(ca, "%.2f"), show(cb, "%.2f"), show(ra, "%.1f"), show(rb, "%.1f"),
                   (wa > 0 && wb > 0 ? sprintf("%.2fx", wa / wb) : "-"), (ca > 0 && cb > 0 ? sprintf("%.2fx", ca / cb) : "-")
        }
        # Cost per record into a full database against an empty one.
        for (p = 1; p <= 2; ++p) {
            program = p == 1 ? "logimport" : "reference"
            e = median_wall["empty" SUBSEP program]; h = median_wall["history" SUBSEP program]
            if (e > 0 && h > 0)
                printf "%s: wall per record into the full database / into the empty one: %.2fx\n", program, h / e
        }
    }'
echo
echo "Database sizes:"
du -h "$work_dir"/start-*.db | sed 's/^/  /'
