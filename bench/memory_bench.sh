#!/usr/bin/env bash
# Memory of large answers. With 200,000 generated accounts: peak RSS above
# idle and RSS ten seconds after for one list-all (GET /api/sys/accounts with
# pageSize=0) and one database-console select of 100,000 rows, then for eight
# of each at once, beside the bytes answered; and requests per second of the
# same answers. Goals: peak above idle at most twice the bytes being answered
# at that moment; RSS back within 20 MB of idle ten seconds after the last
# answer.
#
#   bench/memory_bench.sh           ACCOUNTS=200000 ROWS=100000 RPS_SECONDS=10
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
accounts=${ACCOUNTS:-200000}
rows=${ROWS:-100000}
rps_seconds=${RPS_SECONDS:-10}
build=$root/build/release

cmake --preset release -S "$root" >/dev/null
cmake --build "$build" -j"${KORVANE_JOBS:-8}" --target korvane >/dev/null

tmp=$(mktemp -d /tmp/kv-mem-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$root/scripts/mariadb.sh" stop "$tmp/mdb" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$root/scripts/mariadb.sh" start "$tmp/mdb" >/dev/null
eval "$("$root/scripts/mariadb.sh" env "$tmp/mdb")"
sql() { mariadb --no-defaults -S "$tmp/mdb/mysqld.sock" -uroot "$@"; }
sql -e "CREATE DATABASE km CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
"$build/korvane" -schema | sql km
sql km <"$root/db/seed.sql"
sql km -e "INSERT INTO t_account (username, password, status, create_time, creator_id, creator, update_time, modifier_id, modifier)
  SELECT CONCAT('user', seq), MD5(seq), 1, NOW(6), 0, 'bench', NOW(6), 0, 'bench' FROM seq_1_to_$accounts;
  INSERT INTO t_db (id, name, type, host, port, network, username, password, \`database\`)
  VALUES (1, 'bench', 'mysql', '127.0.0.1', $KORVANE_TEST_MYSQL_PORT, 'tcp', '$KORVANE_TEST_MYSQL_USER',
          '$KORVANE_TEST_MYSQL_PASSWORD', 'km')"

key=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
cat >"$tmp/config.yml" <<YML
server:
  port: 0
  model: release
  jwt-key: $key
  db-query-max-rows: $rows
mysql:
  host: 127.0.0.1:$KORVANE_TEST_MYSQL_PORT
  username: $KORVANE_TEST_MYSQL_USER
  password: $KORVANE_TEST_MYSQL_PASSWORD
  db-name: km
  config: charset=utf8mb4&loc=Local&parseTime=true
  max-idle-conns: 8
  max-open-conns: 16
YML
(cd "$tmp" && LD_PRELOAD=${BENCH_PRELOAD:-} exec "$build/korvane" -e config.yml 2>"$tmp/console.log" >/dev/null) &
server=$!
pids+=($server)
port=$(listen_port "$tmp/console.log")
token=$(sign_token "$key")
base="http://127.0.0.1:$port"
list_url="$base/api/sys/accounts?pageNum=1&pageSize=0"
select_url="$base/api/dbs/1/select?selectSql=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "select * from t_account limit $rows")"

# Fetches the url n times at once; prints the bytes of one answer.
fetch() {
  local url=$1 n=$2 i
  for i in $(seq 1 "$n"); do
    curl -sf -o "$tmp/answer.$i" -H "Authorization: $token" "$url" &
  done
  wait $(jobs -p | grep -v -w -e "$server") 2>/dev/null || true
  grep -q '"code":200' "$tmp/answer.1" || { echo "unexpected answer: $(head -c 300 "$tmp/answer.1")" >&2; exit 1; }
  stat -c %s "$tmp/answer.1"
}

# One line per case: answered bytes, peak above the RSS before the case, and
# RSS ten seconds after the case above the first idle figure.
curl -sf -o /dev/null -H "Authorization: $token" "$base/api/sys/resources"
sleep 2
first_idle=$(rss_kib "$server")
echo "idle RSS: $((first_idle / 1024)) MB"
printf '%-28s %12s %14s %8s %20s\n' case "answered MB" "peak above MB" "ratio" "after 10 s above idle"
measure() {
  local name=$1 url=$2 n=$3
  local idle; idle=$(rss_kib "$server")
  reset_peak "$server"
  local bytes; bytes=$(fetch "$url" "$n")
  local peak; peak=$(peak_kib "$server")
  sleep 10
  local after; after=$(rss_kib "$server")
  awk -v name="$name" -v b="$bytes" -v n="$n" -v idle="$idle" -v peak="$peak" -v after="$after" -v first="$first_idle" 'BEGIN {
    answered = b * n / 1048576; above = (peak - idle) / 1024
    printf "%-28s %12.1f %14.1f %8.2f %17.1f MB\n", name, answered, above, above / answered, (after - first) / 1024 }'
}
measure "list-all accounts x1" "$list_url" 1
measure "console select x1" "$select_url" 1
measure "list-all accounts x8" "$list_url" 8
measure "console select x8" "$select_url" 8

# Throughput of the same answers, one client after the other for a while.
rps() {
  local url=$1 end=$((SECONDS + rps_seconds)) n=0 start; start=$(date +%s.%N)
  while ((SECONDS < end)); do curl -sf -o /dev/null -H "Authorization: $token" "$url"; n=$((n + 1)); done
  awk -v n="$n" -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", n / (e - s)}'
}
echo "answers per second (one client): list-all $(rps "$list_url"), console select $(rps "$select_url")"
