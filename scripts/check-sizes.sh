#!/usr/bin/env bash
# Checks the size of the product code (import/ store/ settings/ app/ cli/
# platform/): no source file over MAX_FILE_LINES (450) lines, no function over
# MAX_FUNCTION_LINES (60) lines. Fails listing every file and function over.
#
#   scripts/check-sizes.sh
#
# Functions are measured by clang-tidy's readability-function-size over the
# compile commands of build/ (or $BUILD_DIR), which scripts/build.sh configures
# and builds first, so that the generated headers are there. Only that check
# runs, and only diagnostics in the product's own files count: Qt's headers and
# the compiler's flags for g++ cannot fail it. Installs clang-tidy when missing.
set -euo pipefail
export LC_ALL=C  # one sort order for sort and comm
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
max_file_lines=${MAX_FILE_LINES:-450}
max_function_lines=${MAX_FUNCTION_LINES:-60}
product_dirs=(import store settings app cli platform)

"$root/scripts/install-deps.sh" clang-tidy
"$root/scripts/build.sh" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

cd "$root"
existing=()
for dir in "${product_dirs[@]}"; do
  [ -d "$dir" ] && existing+=("$dir")
done
mapfile -t sources < <(find "${existing[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

status=0
for file in "${sources[@]}"; do
  lines=$(wc -l <"$file")
  if [ "$lines" -gt "$max_file_lines" ]; then
    echo "check-sizes: $file: $lines lines (at most $max_file_lines)"
    status=1
  fi
done

# Only the units this build compiles can be measured: a platform's own file
# for another system is not among them.
mapfile -t compiled < <(sed -nE "s|^ *\"file\": \"$root/(.*\.cpp)\",?$|\1|p" "$build/compile_commands.json" | sort -u)
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' | sort | comm -12 - <(printf '%s\n' "${compiled[@]}"))
mapfile -t unmeasured < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' | sort | comm -23 - <(printf '%s\n' "${compiled[@]}"))
for file in "${unmeasured[@]}"; do
  echo "check-sizes: $file is not compiled here; its functions are not measured" >&2
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dirs_pattern=$(IFS='|'; echo "${product_dirs[*]}")
export TIDY_BUILD=$build TIDY_WORK=$work
export TIDY_HEADERS="^$root/($dirs_pattern)/"
export TIDY_CONFIG="{Checks: '-*,readability-function-size', CheckOptions: [
  {key: readability-function-size.LineThreshold, value: $max_function_lines}]}"
# One clang-tidy for each unit, its diagnostics in a file of its own.
# shellcheck disable=SC2016  # expanded by the bash that xargs starts
printf '%s\0' "${units[@]}" | xargs -0 -r -P "$(nproc)" -I{} bash -c \
  'clang-tidy -p "$TIDY_BUILD" -quiet --config="$TIDY_CONFIG" --header-filter="$TIDY_HEADERS" \
     --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error "$1" >"$TIDY_WORK/$(tr / _ <<<"$1").txt" 2>&1 || true' _ {}
report=$(cat "$work"/*.txt 2>/dev/null || true)
if grep -qE ': error: |^Error while processing' <<<"$report"; then
  echo "check-sizes: clang-tidy could not read every unit:" >&2
  grep -E ': error: |^Error while processing' <<<"$report" >&2
  exit 1
fi
# "FILE:LINE:COLUMN: note: N lines including whitespace and comments (threshold T)"
# under the warning that names the function; a function in a header is named
# once for each unit that includes it.
functions=$(awk -v root="$root/" -v max="$max_function_lines" '
  / warning: function .* \[readability-function-size\]$/ {
    place = substr($1, length(root) + 1); sub(/:[0-9]+:$/, "", place)
    name = $0; sub(/^.* warning: function /, "", name); sub(/ exceeds .*$/, "", name)
    names[place] = name
  }
  / note: [0-9]+ lines including whitespace and comments/ {
    place = substr($1, length(root) + 1); sub(/:[0-9]+:$/, "", place)
    lines = $0; sub(/^.* note: /, "", lines); sub(/ lines .*$/, "", lines)
    if (place in names)
      printf "check-sizes: %s: function %s: %s lines (at most %s)\n", place, names[place], lines, max
  }' <<<"$report" | sort -u)
if [ -n "$functions" ]; then
  echo "$functions"
  status=1
fi

if [ "$status" -eq 0 ]; then
  echo "check-sizes: ${#sources[@]} files within $max_file_lines lines, functions within $max_function_lines" >&2
fi
exit $status
