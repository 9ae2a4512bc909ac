#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Extra arguments go to cmake.
# A new build directory gets Ninja and a Release build; an existing one keeps the
# generator and build type it was made with (pass -DCMAKE_BUILD_TYPE=... to change
# the type; a generator can only change in a new directory).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

# cached NAME: the value of NAME in the existing build directory's cache.
cached() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1
}

configure=(cmake -S "$root" -B "$build")
if [[ -f $build/CMakeCache.txt ]]; then
  generator=$(cached CMAKE_GENERATOR)
  if [[ -n $(cached CMAKE_CONFIGURATION_TYPES) ]]; then
    echo "build.sh: $build was made with the multi-configuration generator '$generator';" \
         "remove it (rm -rf '$build') or set BUILD_DIR to another directory" >&2
    exit 2
  fi
  echo "build.sh: reusing $build (generator '$generator', build type '$(cached CMAKE_BUILD_TYPE)')" >&2
else
  configure+=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
fi

# Configure output goes to stderr with the build's, so a failure shows its reason.
"${configure[@]}" "$@" >&2
cmake --build "$build" --parallel "$(nproc)" >&2
