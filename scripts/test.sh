#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The PostgreSQL tests
# run against the server that ATT_TEST_POSTGRESQL names, or else against a
# throwaway server started for this run (scripts/pg-test-server.sh). With
# CI=true, PostgreSQL tests that find no server fail instead of skipping.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

tests=(env QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure --no-tests=error
       --parallel "$(nproc)")
if [ -n "${ATT_TEST_POSTGRESQL:-}" ]; then
  "${tests[@]}"
else
  "$root/scripts/pg-test-server.sh" "${tests[@]}"
fi
