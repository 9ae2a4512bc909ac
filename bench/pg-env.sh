# Sourced by the PostgreSQL benchmarks once ATT_TEST_POSTGRESQL names the
# server: psql's environment from it (the password stays in the environment),
# connection NAME (logimport's connection string for database NAME), and
# work_dir made: the one given, kept, or else a temporary one named after
# pg_env_name, removed at exit.
# shellcheck shell=bash

value() {
    sed -n "s/.*\(^\|;\)$1=\([^;]*\).*/\2/Ip" <<<"$ATT_TEST_POSTGRESQL" | head -n 1
}
export PGHOST PGPORT PGUSER PGPASSWORD PGDATABASE
export PGOPTIONS="-c client_min_messages=warning"
PGHOST=$(value Host)
PGPORT=$(value Port)
PGUSER=$(value 'User ID')
PGPASSWORD=$(value Password)
PGDATABASE=$(value Database)
connection() {
    echo "Provider=PostgreSQL;Host=$PGHOST;Port=$PGPORT;Database=$1;User ID=$PGUSER"
}

if [[ -z ${work_dir:-} ]]; then
    work_dir=$(mktemp -d -t "att-${pg_env_name:?}.XXXXXX")
    trap 'rm -rf "$work_dir"' EXIT
else
    mkdir -p "$work_dir"
fi
echo "Work directory: $work_dir"
