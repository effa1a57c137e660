#!/bin/sh
# Private database servers for the extension's SQL tests: a MariaDB server and a
# PostgreSQL cluster in a new temporary folder, reachable only through unix sockets
# there (no network). `start STATE` starts both and writes the shell variables
# KORVANE_DB_DIR, KORVANE_MYSQL_SOCKET and KORVANE_PGSQL_HOST to the file STATE;
# `stop STATE` stops them and removes the folder. A server that does not start
# fails the command: the tests that need it must not pass without it.
# PostgreSQL refuses to run as root, so under root it runs as the user nobody.
set -eu

PG_BIN=${KORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}

as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

start() {
  state=$1
  ok=0
  # A half-started set is stopped again.
  trap 'if [ "$ok" != 1 ]; then stop "$state"; fi' EXIT
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kvn-db.XXXXXX")
  chmod 755 "$dir"
  echo "KORVANE_DB_DIR=$dir" > "$state"

  # MariaDB: root without password over the socket only.
  mariadb-install-db --no-defaults --datadir="$dir/mysql" --auth-root-authentication-method=normal \
    > "$dir/mysql-install.log" 2>&1 || { cat "$dir/mysql-install.log" >&2; exit 1; }
  user_opt=
  [ "$(id -u)" = 0 ] && user_opt=--user=root
  mariadbd --no-defaults $user_opt --datadir="$dir/mysql" --socket="$dir/mysql.sock" --skip-networking \
    --pid-file="$dir/mysql.pid" --log-error="$dir/mysql.log" > /dev/null 2>&1 &
  i=0
  until mariadb --no-defaults -uroot --socket="$dir/mysql.sock" -e 'CREATE DATABASE IF NOT EXISTS kvn' \
    > /dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 600 ]; then echo "mariadb did not start" >&2; cat "$dir/mysql.log" >&2; exit 1; fi
    sleep 0.1
  done
  echo "KORVANE_MYSQL_SOCKET=$dir/mysql.sock" >> "$state"

  # PostgreSQL: trust authentication on a socket in the folder.
  mkdir "$dir/pg" "$dir/pgsock"
  [ "$(id -u)" = 0 ] && chown nobody "$dir/pg" "$dir/pgsock"
  as_pg "$PG_BIN/initdb" -D "$dir/pg" -U postgres --auth=trust > "$dir/pg-init.log" 2>&1 ||
    { cat "$dir/pg-init.log" >&2; exit 1; }
  as_pg "$PG_BIN/pg_ctl" -D "$dir/pg" -l "$dir/pgsock/server.log" -w -t 60 \
    -o "-k $dir/pgsock -c listen_addresses=''" start > /dev/null ||
    { cat "$dir/pgsock/server.log" >&2; exit 1; }
  echo "KORVANE_PGSQL_HOST=$dir/pgsock" >> "$state"
  ok=1
}

stop() {
  state=$1
  [ -f "$state" ] || return 0
  . "$state"
  if [ -f "$KORVANE_DB_DIR/pg/postmaster.pid" ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$KORVANE_DB_DIR/pg" -m immediate -w stop > /dev/null 2>&1 || true
  fi
  if [ -f "$KORVANE_DB_DIR/mysql.pid" ]; then
    pid=$(cat "$KORVANE_DB_DIR/mysql.pid")
    kill "$pid" 2> /dev/null || true
    i=0
    while kill -0 "$pid" 2> /dev/null && [ $i -lt 300 ]; do i=$((i + 1)); sleep 0.1; done
  fi
  rm -rf "$KORVANE_DB_DIR" "$state"
}

case "${1:-}" in
  start) start "${2:?state file}" ;;
  stop) stop "${2:?state file}" ;;
  *) echo "usage: $0 start|stop STATE" >&2; exit 2 ;;
esac
