#!/usr/bin/env bash
# Checks the shell scripts of the tree with shellcheck: scripts/, the
# benchmark scripts of bench/, CI's run and the Debian package's maintainer
# scripts. Any finding fails. Installs shellcheck when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
cd "$root"
shellcheck -x scripts/*.sh bench/*.sh .ci/run packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm
echo "check-shell: no findings" >&2
