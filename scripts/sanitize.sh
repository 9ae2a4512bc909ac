#!/usr/bin/env bash
# Builds the tests with sanitizers into a directory of their own and runs them:
#
#   scripts/sanitize.sh [address|thread] [CMAKE-ARGUMENT...]
#
# address (the default): AddressSanitizer with UndefinedBehaviorSanitizer
# (leaks included) over the whole test suite, ctest as scripts/test.sh runs
# it, with a throwaway PostgreSQL server unless ATT_TEST_POSTGRESQL names one;
# into build-asan/ (or $BUILD_DIR).
# thread: ThreadSanitizer over the tests of the log's reading thread
# (import_tests) and of the window's worker (app_tests, offscreen); into
# build-tsan/ (or $BUILD_DIR). Qt is not built for ThreadSanitizer, so what it
# cannot see inside Qt's own libraries is left out by tests/sanitizers/tsan.supp.
#
# Any report fails the run. Under CI (CI=true) warnings are errors, as in
# scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-address}
[ $# -gt 0 ] && shift

configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ ${CI:-} == true ]]; then
  configure+=(-DATT_WARNINGS_AS_ERRORS=ON)
fi

case $kind in
  address)
    build=${BUILD_DIR:-$root/build-asan}
    configure+=("-DATT_SANITIZE=address,undefined")
    ;;
  thread)
    build=${BUILD_DIR:-$root/build-tsan}
    configure+=(-DATT_SANITIZE=thread -DATT_BUILD_BENCH=OFF)
    ;;
  *)
    echo "usage: $0 [address|thread] [CMAKE-ARGUMENT...]" >&2
    exit 2
    ;;
esac

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" "${configure[@]}" "$@" >&2

supp=$root/tests/sanitizers
# A report ends the program that met it with an exit code of its own, so the
# test fails; the stack names our code and the test.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=0:exitcode=88:second_deadlock_stack=1:print_suppressions=0"

case $kind in
  address)
    cmake --build "$build" --parallel "$(nproc)" >&2
    tests=(ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel "$(nproc)" --timeout 900)
    if [ -n "${ATT_TEST_POSTGRESQL:-}" ]; then
      "${tests[@]}"
    else
      "$root/scripts/pg-test-server.sh" "${tests[@]}"
    fi
    ;;
  thread)
    cmake --build "$build" --parallel "$(nproc)" --target import_tests app_tests >&2
    status=0
    for program in import_tests app_tests; do
      echo "sanitize.sh: $program under ThreadSanitizer" >&2
      QT_QPA_PLATFORM=offscreen "$build/bin/$program" --gtest_brief=1 || status=1
    done
    exit $status
    ;;
esac
