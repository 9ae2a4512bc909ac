#!/usr/bin/env bash
# Installs the built programs as a user would, and checks that they run from
# where they were put: first `cmake --install` into a temporary prefix, then
# the Debian package (cpack -G DEB) installed with apt-get, used, and removed
# again. Runs after scripts/test.sh (or scripts/build.sh) on the same build
# directory, as root or through sudo, on Debian.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
package=attendance-log-import

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "package-check: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the package's user reads the sample log from here

fail() {
  echo "package-check: $*" >&2
  exit 1
}

# import_sample LOGIMPORT EXAMPLES [RUN-AS...]: imports the sample log into a
# new SQLite database with the program LOGIMPORT; the first import of the
# sample ends with 430 records, one of them refused (exit code 4).
import_sample() {
  local logimport=$1 examples=$2
  shift 2
  local database=$work/db-$RANDOM/attendance.db
  mkdir -p "$(dirname "$database")"
  chmod 777 "$(dirname "$database")"
  "$@" "$logimport" --create-schema --connection "Provider=SQLite;Data Source=$database"
  cp "$examples/attendance-log.txt" "$work/attendance-log.txt"
  chmod 644 "$work/attendance-log.txt"
  local status=0
  "$@" "$logimport" --quiet --connection "Provider=SQLite;Data Source=$database" "$work/attendance-log.txt" \
    >"$work/out.txt" || status=$?
  [ "$status" -eq 4 ] || fail "$logimport: the sample import ended with exit code $status, not 4"
  grep -qx 'Records number:430 ; Success:[0-9]*' "$work/out.txt" ||
    fail "$logimport: the sample import printed no summary of 430 records: $(cat "$work/out.txt")"
  echo "package-check: $logimport imported the sample: $(cat "$work/out.txt")" >&2
}

# The install tree, from a prefix that is not the configured one.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/bin/logimport" --version
for file in bin/logimport share/man/man1/logimport.1 lib/systemd/system/attendance-follow.service \
            lib/systemd/system/attendance-import.service lib/systemd/system/attendance-import.timer \
            share/doc/$package/README.md share/doc/$package/examples/Att.ini \
            share/doc/$package/examples/connection; do
  [ -f "$prefix/$file" ] || fail "cmake --install did not install $file"
done
grep -q "^ExecStart=$prefix/bin/logimport " "$prefix/lib/systemd/system/attendance-follow.service" ||
  fail "the installed unit does not start $prefix/bin/logimport"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$prefix"/lib/systemd/system/attendance-* ||
    fail "systemd-analyze finds fault with the installed units"
fi
import_sample "$prefix/bin/logimport" "$prefix/share/doc/$package/examples"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(find "$work/package" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"
echo "package-check: $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get install -y -qq "$deb" >/dev/null
trap '"${as_root[@]}" apt-get remove -y -qq "$package" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

[ "$(command -v logimport)" = /usr/bin/logimport ] || fail "logimport is not on the PATH as /usr/bin/logimport"
logimport --version
getent passwd attendance >/dev/null || fail "the package made no user attendance"
[ -f /usr/share/man/man1/logimport.1 ] || fail "the package holds no man page"
[ -f /usr/lib/systemd/system/attendance-follow.service ] || fail "the package holds no systemd units"
grep -q '^ExecStart=/usr/bin/logimport ' /usr/lib/systemd/system/attendance-follow.service ||
  fail "the packaged unit does not start /usr/bin/logimport"
# As the units' user, which owns nothing but what it is given.
import_sample /usr/bin/logimport "/usr/share/doc/$package/examples" "${as_root[@]}" runuser -u attendance --

"${as_root[@]}" apt-get remove -y -qq "$package" >/dev/null
[ ! -e /usr/bin/logimport ] || fail "apt-get remove left /usr/bin/logimport"
trap 'rm -rf "$work"' EXIT
echo "package-check: installed, used and removed $(basename "$deb")" >&2
