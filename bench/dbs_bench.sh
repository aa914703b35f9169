#!/usr/bin/env bash
# Throughput and p99 latency of the database console's
#   GET /api/dbs/:dbId/select?selectSql=select 1
# with a valid token at 32 connections, side by side in one run with two
# references: a fixed-body HTTP server (the HTTP ceiling) and the same
# statement run directly over MariaDB Connector/C by 32 threads sharing 5
# connections (the console pool's limit). See bench/DBS.md.
#
#   bench/dbs_bench.sh                       # 5 rounds of 5 s per measurement
#   ROUNDS=3 DURATION=10 bench/dbs_bench.sh
#
# The CPU sets BENCH_SERVER_CPUS (the console, the fixed-body server and the
# Connector/C client), BENCH_CLIENT_CPUS (wrk) and BENCH_DB_CPUS (MariaDB):
# 0-3, 4-7 and 8-11 with 12 or more cores; fewer: no pinning.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"  # bench_cpus, listen_port, sign_token, measure
bench_cpus
secs=${DURATION:-5}
duration=${secs}s
rounds=${ROUNDS:-5}
conns=32
wrk_threads=4
build=$root/build/release

cmake --preset release -S "$root" >/dev/null
cmake --build "$build" -j8 --target korvane reference_server dbs_reference_client >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install.sh installs it)" >&2; exit 2; }

tmp=$(mktemp -d /tmp/kv-dbs-bench.XXXXXX)
work=$tmp
chmod 755 "$tmp"  # the server runs as the mysql user
pids=()
cleanup() {
  local status=$?
  if [[ $status -ne 0 && -f "$tmp/console.log" ]]; then
    echo "--- end of the console's log:" >&2
    tail -20 "$tmp/console.log" >&2
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$root/scripts/mariadb.sh" stop "$tmp/mdb" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A private MariaDB: the console's own schema and the managed one.
taskset -c "$db_cpus" "$root/scripts/mariadb.sh" start "$tmp/mdb" >/dev/null
eval "$("$root/scripts/mariadb.sh" env "$tmp/mdb")"
sql() { mariadb --no-defaults -S "$tmp/mdb/mysqld.sock" -uroot "$@"; }
sql -e "CREATE DATABASE kb_console CHARACTER SET utf8mb4; CREATE DATABASE kb_managed CHARACTER SET utf8mb4"
"$build/korvane" -schema | sql kb_console
sql kb_console -e "INSERT INTO t_db (id, name, type, host, port, network, username, password, \`database\`)
  VALUES (1, 'bench', 'mysql', '127.0.0.1', $KORVANE_TEST_MYSQL_PORT, 'tcp', '$KORVANE_TEST_MYSQL_USER',
          '$KORVANE_TEST_MYSQL_PASSWORD', 'kb_managed')"

# The console (release build) with a token signed under its key.
key=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
cat >"$tmp/config.yml" <<YML
app:
  name: korvane
  version: bench
server:
  port: 0
  model: release
  jwt-key: $key
mysql:
  host: 127.0.0.1:$KORVANE_TEST_MYSQL_PORT
  username: $KORVANE_TEST_MYSQL_USER
  password: $KORVANE_TEST_MYSQL_PASSWORD
  db-name: kb_console
  config: charset=utf8mb4&loc=Local&parseTime=true
  max-idle-conns: 4
  max-open-conns: 16
YML
(cd "$tmp" && exec taskset -c "$server_cpus" "$build/korvane" -e config.yml 2>"$tmp/console.log" >/dev/null) &
pids+=($!)
port=$(listen_port "$tmp/console.log")
token=$(sign_token "$key")

url="http://127.0.0.1:$port/api/dbs/1/select?selectSql=select%201"
body=$(curl -sf -H "Authorization: $token" "$url")
expected='{"code":200,"msg":"success","data":[{"1":"1"}]}'
[[ $body == "$expected" ]] || { echo "unexpected answer: $body" >&2; exit 1; }

opened() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Connections'" | awk '{print $2}'; }
printf '%s' "$expected" >"$tmp/body.json"
taskset -c "$server_cpus" "$build/bench/reference_server" 0 "$tmp/body.json" >"$tmp/reference.out" &
pids+=($!)
fixed_port=$(listen_port "$tmp/reference.out")
reference() {
  KORVANE_BENCH_MYSQL_PASSWORD=$KORVANE_TEST_MYSQL_PASSWORD taskset -c "$server_cpus" \
    "$build/bench/dbs_reference_client" 127.0.0.1 "$KORVANE_TEST_MYSQL_PORT" "$KORVANE_TEST_MYSQL_USER" kb_managed \
    "$secs" $conns 5 |
    awk '$1 == "requests/s" {r=$2} $1 == "p99_ms" {p=$2} END {print r, p}'
}

# The three measurements take turns, so that load from elsewhere on the
# machine touches all of them alike; each figure is the median of its rounds.
: >"$tmp/console" >"$tmp/fixed" >"$tmp/reference"
opened_total=0
for round in $(seq 1 "$rounds"); do
  before=$(opened)
  measure -H "Authorization: $token" "$url" >>"$tmp/console"
  opened_total=$((opened_total + $(opened) - before - 1))
  measure "http://127.0.0.1:$fixed_port/api/dbs/1/select?selectSql=select%201" >>"$tmp/fixed"
  reference >>"$tmp/reference"
  echo "round $round: console $(tail -1 "$tmp/console"), fixed $(tail -1 "$tmp/fixed"), reference $(tail -1 "$tmp/reference")" >&2
done
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{v[NR]=$k} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

awk -v c="$(median "$tmp/console" 1)" -v cp="$(median "$tmp/console" 2)" \
    -v f="$(median "$tmp/fixed" 1)" -v fp="$(median "$tmp/fixed" 2)" \
    -v r="$(median "$tmp/reference" 1)" -v rp="$(median "$tmp/reference" 2)" \
    -v cores="$(nproc)" -v d="$secs" -v n="$rounds" -v opened="$opened_total" -v loadavg="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "cores: %d, load average at the end: %s; %d rounds of %d s per measurement, 32 connections\n", cores, loadavg, n, d
  printf "%-34s %12s %10s   (medians)\n", "", "requests/s", "p99 ms"
  printf "%-34s %12.0f %10.2f\n", "console GET /api/dbs/1/select", c, cp
  printf "%-34s %12.0f %10.2f\n", "fixed-body HTTP server", f, fp
  printf "%-34s %12.0f %10.2f\n", "Connector/C, 32 threads, 5 conns", r, rp
  printf "connections the console opened to the managed database: %d\n", opened
  printf "console / fixed-body server:  %.2f\n", c / f
  printf "console / Connector/C:        %.2f\n", c / r
  slower = f < r ? f : r
  printf "target: console >= 0.5 x slower reference (%.0f): %s\n", slower, (c >= 0.5 * slower ? "met" : "NOT met")
}'
