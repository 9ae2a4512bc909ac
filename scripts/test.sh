#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Under CI (CI=true) any
# compiler warning fails the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

configure=()
if [[ ${CI:-} == true ]]; then
  configure+=(-DATT_WARNINGS_AS_ERRORS=ON)
fi

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "${configure[@]}"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
