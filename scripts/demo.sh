#!/usr/bin/env bash
# Installs what is missing, builds, creates the demo database beside the built
# programs if it is not there yet, and imports the sample log into it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

database="$build/bin/DB/Tallybook.mdb"
if [ ! -e "$database" ]; then
  mkdir -p "$(dirname "$database")"
  "$build/bin/logimport" --create-schema --connection "Provider=SQLite;Data Source=$database"
  sqlite3 "$database" < "$root/samples/demo-devices.sql"
  echo "Created the demo database $database" >&2
fi

# Without --connection, logimport finds DB/Tallybook.mdb beside itself.
status=0
"$build/bin/logimport" "$root/samples/attendance-log.txt" || status=$?
# The sample holds a record of a check type outside Status on purpose: exit 4
# says the run completed and the database refused that record.
[ "$status" -eq 0 ] || [ "$status" -eq 4 ] || exit "$status"
