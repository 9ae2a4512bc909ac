#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang and runs each one:
#
#   scripts/fuzz.sh [NAME...]      # logline, connectionstring, setting (all when none given)
#
# FUZZ_SECONDS (60) is how long each harness runs; FUZZ_BUILD_DIR (build-fuzz/)
# where it is built. Each starts from its seeds in tests/fuzz/corpus/NAME/,
# which it only reads; what it finds to add goes to FUZZ_BUILD_DIR/corpus/NAME/.
# An input that crashes a harness or breaks what it checks is kept as
# FUZZ_BUILD_DIR/artifacts/NAME-crash-..., and the script fails: fix the fault
# with a test, and add the input to the seeds. Installs clang and its runtime
# (Debian 12: clang-14, libclang-rt-14-dev) when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(logline connectionstring setting)

# FUZZ_CLANG_PACKAGES is a list of package names separated by spaces.
read -ra clang_packages <<<"${FUZZ_CLANG_PACKAGES:-clang libclang-rt-14-dev}"
"$root/scripts/install-deps.sh" "${clang_packages[@]}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DATT_BUILD_FUZZERS=ON -DATT_BUILD_APP=OFF -DATT_BUILD_TESTS=OFF -DATT_BUILD_BENCH=OFF >&2
cmake --build "$build" --parallel "$(nproc)" --target "${names[@]/#/fuzz_}" >&2

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for name in "${names[@]}"; do
  seeds=$root/tests/fuzz/corpus/$name
  found=$build/corpus/$name
  mkdir -p "$found" "$build/artifacts"
  echo "fuzz.sh: $name for $seconds s" >&2
  if ! "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$found" "$seeds" 2>"$build/$name.log"; then
    tail -n 60 "$build/$name.log" >&2
    echo "fuzz.sh: $name failed; the input is in $build/artifacts/" >&2
    status=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/$name.log" | sed "s/^/fuzz.sh: $name: /" >&2 || true
  fi
done
exit $status
