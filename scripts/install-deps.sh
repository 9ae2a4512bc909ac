#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the importer, if
# any is missing (the PostgreSQL server is for the tests). Packages named as
# arguments are installed with them when missing (scripts/fuzz.sh adds clang,
# scripts/check-sizes.sh clang-tidy).
# Runs apt-get as root, through sudo when not root.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkgconf
  # Qt's SQLite and PostgreSQL drivers: the tests' own look at the databases.
  qt6-base-dev qt6-base-private-dev libqt6sql6-sqlite libqt6sql6-psql libqt6sql6-odbc qt6-qpa-plugins
  libgtest-dev sqlite3 libsqlite3-dev libpq-dev unixodbc-dev zlib1g-dev time fonts-dejavu-core logrotate
  postgresql
  unixodbc libsqliteodbc  # the ODBC path's tests: unixODBC with the SQLite ODBC driver
  help2man dpkg-dev file  # the man page and the Debian package
  shellcheck  # scripts/check-shell.sh
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
