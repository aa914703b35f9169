#!/usr/bin/env bash
# A private MariaDB server on 127.0.0.1 with its own datadir, socket and port.
#
#   scripts/mariadb.sh start DIR    start (or reuse) the server in DIR; prints "PORT"
#   scripts/mariadb.sh stop DIR     stop it
#   scripts/mariadb.sh restart DIR  stop and start again on the same port
#
# mariadbd cannot bind port 0 and report the port, so a first start takes a
# candidate port and, when another process took it before mariadbd bound it,
# a new one; a restart keeps its port and tries again while it is taken.
#   scripts/mariadb.sh env DIR      print shell exports for the tests
#
# The server runs as the mysql user when started by root. The account
# korvane@127.0.0.1 gets all rights; its password is kept in DIR/password.
set -euo pipefail
cmd=${1:?usage: mariadb.sh start|stop|restart|env DIR}
dir=$(realpath -m "${2:?usage: mariadb.sh start|stop|restart|env DIR}")
cnf="$dir/my.cnf"

# shellcheck source=scripts/proc.sh
. "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

running() { [[ -f "$dir/mariadb.pid" ]] && alive "$(cat "$dir/mariadb.pid")"; }

client() { mariadb --no-defaults -S "$dir/mysqld.sock" -uroot "$@"; }

answers() { mariadb-admin --no-defaults -S "$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; }

# Starts mariadbd on the port in $dir/port (a new candidate when there is
# none), again while its log says the port is taken: with a new candidate on
# a first start, with the same port after a pause on a restart.
launch() {
  local keep=0
  [[ -f "$dir/port" ]] && keep=1
  for _ in $(seq 1 40); do
    [[ -f "$dir/port" ]] || candidate_port >"$dir/port"
    sed -i "s/^port=.*/port=$(cat "$dir/port")/" "$cnf"
    local mark; mark=$(log_size "$dir/error.log")
    setsid mariadbd --defaults-file="$cnf" </dev/null >>"$dir/error.log" 2>&1 &
    local pid=$!
    if wait_ready "$pid" 600 0.1 answers; then return 0; fi
    bind_failed "$dir/error.log" "$mark" || break
    wait "$pid" 2>/dev/null || true
    if ((keep)); then sleep 0.25; else rm -f "$dir/port"; fi
  done
  echo "mariadb in $dir did not start; see $dir/error.log" >&2
  tail -20 "$dir/error.log" >&2 || true
  return 1
}

start() {
  mkdir -p "$dir"
  if running; then cat "$dir/port"; return 0; fi
  local user=mysql
  [[ $(id -u) -ne 0 ]] && user=$(id -un)
  # Temporary tables of its own: servers sharing /tmp have clashed over them.
  mkdir -p "$dir/tmp"
  cat >"$cnf" <<CNF
[mysqld]
datadir=$dir/data
socket=$dir/mysqld.sock
pid-file=$dir/mariadb.pid
tmpdir=$dir/tmp
port=0
bind-address=127.0.0.1
user=$user
skip-name-resolve
innodb_log_file_size=16M
innodb_buffer_pool_size=128M
log-error=$dir/error.log
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
max_connections=500
CNF
  local fresh=0
  if [[ ! -d "$dir/data/mysql" ]]; then
    fresh=1
    mkdir -p "$dir/data"
    [[ $(id -u) -eq 0 ]] && chown -R mysql:mysql "$dir"
    mariadb-install-db --defaults-file="$cnf" --skip-test-db --auth-root-authentication-method=socket >"$dir/install.log" 2>&1
  fi
  [[ $(id -u) -eq 0 ]] && chown -R mysql:mysql "$dir"
  chmod 755 "$dir"
  launch
  if [[ $fresh -eq 1 || ! -f "$dir/password" ]]; then
    local pw; pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    client -e "CREATE USER IF NOT EXISTS 'korvane'@'127.0.0.1' IDENTIFIED BY '$pw';
               ALTER USER 'korvane'@'127.0.0.1' IDENTIFIED BY '$pw';
               GRANT ALL PRIVILEGES ON *.* TO 'korvane'@'127.0.0.1' WITH GRANT OPTION; FLUSH PRIVILEGES;"
    (umask 077; echo "$pw" >"$dir/password")
  fi
  cat "$dir/port"
}

stop() {
  if running; then
    local pid; pid=$(cat "$dir/mariadb.pid")
    kill "$pid"
    wait_gone "$pid" 300 0.1 || true
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  env)
    echo "export KORVANE_TEST_MYSQL_HOST=127.0.0.1"
    echo "export KORVANE_TEST_MYSQL_PORT=$(cat "$dir/port")"
    echo "export KORVANE_TEST_MYSQL_USER=korvane"
    echo "export KORVANE_TEST_MYSQL_PASSWORD=$(cat "$dir/password")"
    echo "export KORVANE_TEST_MYSQL_DIR=$dir"
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
