#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Under CI (CI=true) any
# compiler warning fails the build, and PostgreSQL tests that find no server fail
# instead of skipping. The PostgreSQL tests run against the server that
# ATT_TEST_POSTGRESQL names, or else against a throwaway server started for this
# run (scripts/pg-test-server.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

configure=()
if [[ ${CI:-} == true ]]; then
  configure+=(-DATT_WARNINGS_AS_ERRORS=ON)
fi

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "${configure[@]}"

tests=(ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel "$(nproc)")
if [ -n "${ATT_TEST_POSTGRESQL:-}" ]; then
  "${tests[@]}"
else
  "$root/scripts/pg-test-server.sh" "${tests[@]}"
fi
