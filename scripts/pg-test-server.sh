#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL server:
#
#   scripts/pg-test-server.sh COMMAND [ARGUMENT...]
#
# A new cluster in a temporary directory, listening on 127.0.0.1 only, on a
# free port, with a superuser password made up for this run (password
# authentication; no Unix socket). COMMAND finds the server in the environment
# variable ATT_TEST_POSTGRESQL, a connection string of the importer's form, and
# a program that stops and starts it again in ATT_TEST_POSTGRESQL_CONTROL
# ("$ATT_TEST_POSTGRESQL_CONTROL stop" shuts it down at once, ending every
# session as a server going down for maintenance does; "... start").
# However the command ends (or this script is stopped), the server is stopped
# and its directory removed; the script exits with the command's status.
#
# postgres will not run as root: as root the cluster belongs to the system user
# postgres, which Debian's postgresql package creates.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi

say() { echo "pg-test-server: $*" >&2; }

if command -v initdb >/dev/null 2>&1; then
  bindir=$(dirname "$(command -v initdb)")
else
  # Debian keeps the server programs out of PATH, one directory per version.
  bindir=$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
  say "the PostgreSQL server programs are not installed (Debian package postgresql; scripts/install-deps.sh installs it)"
  exit 1
fi

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id postgres >/dev/null 2>&1; then
    say "running as root needs the system user postgres to own the cluster (Debian's postgresql package creates it)"
    exit 1
  fi
  as_owner=(runuser -u postgres --)
fi

dir=$(mktemp -d -t att-pg.XXXXXXXX)
child=

# Runs a server program as the cluster's owner, from a directory it can enter.
owner() { (cd "$dir" && "${as_owner[@]}" "$@"); }

# shellcheck disable=SC2317  # run by the traps below, which shellcheck does not follow
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -f "$dir/data/postmaster.pid" ]; then
    owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

[ ${#as_owner[@]} -eq 0 ] || chown postgres "$dir"
password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s\n' "$password" >"$dir/password")
[ ${#as_owner[@]} -eq 0 ] || chown postgres "$dir/password"

if ! owner "$bindir/initdb" -D "$dir/data" --username=postgres --pwfile="$dir/password" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1; then
  say "initdb failed:"
  cat "$dir/initdb.log" >&2
  exit 1
fi
rm -f "$dir/password"

# Loopback TCP only; durability means nothing to a cluster that lives for one run.
cat >>"$dir/data/postgresql.conf" <<'EOF'
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
fsync = off
synchronous_commit = off
full_page_writes = off
EOF

port=
for _ in $(seq 1 20); do
  candidate=$((20000 + RANDOM % 30000))
  # Something already answers there: try another port.
  if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    continue
  fi
  if owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "-p $candidate" -w -t 60 start >/dev/null 2>&1; then
    port=$candidate
    break
  fi
  # Another program took the port between the probe and the start.
  grep -q "could not bind\|could not create any TCP/IP sockets" "$dir/server.log" 2>/dev/null || break
done
if [ -z "$port" ]; then
  say "the server did not start:"
  tail -n 20 "$dir/server.log" >&2 2>/dev/null || true
  exit 1
fi

export ATT_TEST_POSTGRESQL="Provider=PostgreSQL;Host=127.0.0.1;Port=$port;Database=postgres;User ID=postgres;Password=$password"

export ATT_TEST_POSTGRESQL_CONTROL=$dir/control
{
  printf '#!/usr/bin/env bash\n'
  printf '# stop | start: the throwaway server of scripts/pg-test-server.sh\n'
  printf 'set -euo pipefail\n'
  printf 'cd %q\n' "$dir"
  # shellcheck disable=SC2016  # the control script's own variables, expanded when it runs
  printf 'case ${1:-} in\n'
  printf '  stop) exec %s %q -D %q -m fast -w -t 60 stop >/dev/null ;;\n' "${as_owner[*]}" "$bindir/pg_ctl" "$dir/data"
  printf '  start) exec %s %q -D %q -l %q -o %q -w -t 60 start >/dev/null ;;\n' \
    "${as_owner[*]}" "$bindir/pg_ctl" "$dir/data" "$dir/server.log" "-p $port"
  # shellcheck disable=SC2016  # the control script's own $0
  printf '  *) echo "usage: $0 stop|start" >&2; exit 2 ;;\n'
  printf 'esac\n'
} >"$ATT_TEST_POSTGRESQL_CONTROL"
chmod 755 "$ATT_TEST_POSTGRESQL_CONTROL"
say "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') on 127.0.0.1:$port, cluster in $dir"

# In the background, so that a signal to this script is handled at once
# instead of after the command ends.
"$@" &
child=$!
status=0
wait "$child" || status=$?
child=
exit "$status"
