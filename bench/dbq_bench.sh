#!/usr/bin/env bash
# A 100,000-row SELECT answered three ways: the console's query route
#   POST /api/dbs/:dbId/query   (columns once, rows as arrays)
# the row-map route
#   GET /api/dbs/:dbId/select   (one object per row, labels repeated)
# and the same statement read directly over MariaDB Connector/C. For each:
# bytes answered, wall time (median of the rounds) and peak RSS (of the
# console during its requests, of the client process for Connector/C).
#
#   bench/dbq_bench.sh                 # 5 rounds
#   ROUNDS=3 BENCH_ROWS=200000 bench/dbq_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
rows=${BENCH_ROWS:-100000}

scripts/build.sh release korvane dbq_reference_client >/dev/null
client=build/release/bench/dbq_reference_client

. bench/lib.sh  # bench_workdir, listen_port, sql, new_console_db, console_config, admin_token, peak_kib, reset_peak
bench_workdir dbqbench

scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"

new_console_db kbq_console
sql -e "CREATE DATABASE kbq_managed CHARACTER SET utf8mb4"
sql kbq_managed -e "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(32), amount DECIMAL(10,2), note VARCHAR(64) NULL, created DATETIME)
  SELECT seq AS id, CONCAT('name-', seq) AS name, seq / 100 AS amount, IF(seq % 3 = 0, NULL, REPEAT('n', seq % 40)) AS note,
         '2024-01-01 00:00:00' + INTERVAL seq SECOND AS created FROM seq_1_to_$rows"
sql kbq_console -e "INSERT INTO t_db (id, name, type, host, port, network, username, password, \`database\`)
  VALUES (1, 'bench', 'mysql', '127.0.0.1', $KORVANE_TEST_MYSQL_PORT, 'tcp', '$KORVANE_TEST_MYSQL_USER',
          '$KORVANE_TEST_MYSQL_PASSWORD', 'kbq_managed')"

console_config "$work/config.yml" 0 kbq_console "  db-query-max-rows: $rows
  db-query-max-bytes: 1073741824
"
build/release/korvane -e "$work/config.yml" >"$work/korvane.out" 2>"$work/korvane.err" &
server=$!
pids+=("$server")
port=$(listen_port "$work/korvane.err")
token=$(admin_token "$port")

statement="SELECT id, name, amount, note, created FROM t ORDER BY id"
body=$(python3 -c 'import json,sys; print(json.dumps({"sql": sys.argv[1], "maxRows": int(sys.argv[2])}))' "$statement" "$rows")
select_url="http://127.0.0.1:$port/api/dbs/1/select?selectSql=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$statement")"

# "bytes seconds" of one answer; fails unless it is a success with all rows.
fetch() {
  local out
  out=$(curl -s -o "$work/answer" -w '%{size_download} %{time_total}' -H "Authorization: $token" "$@")
  python3 - "$work/answer" "$rows" <<'PY' || exit 1
import json, sys
a = json.load(open(sys.argv[1]))
d = a["data"]
n = len(d["rows"]) if isinstance(d, dict) else len(d)
if a["code"] != 200 or n != int(sys.argv[2]):
    sys.exit(f"unexpected answer: code {a['code']} rows {n} {a.get('msg')}")
PY
  echo "$out"
}

: >"$work/query" >"$work/select" >"$work/direct"
peak_query=0 peak_select=0
for round in $(seq 1 "$rounds"); do
  reset_peak "$server"
  fetch -X POST -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$port/api/dbs/1/query" >>"$work/query"
  p=$(peak_kib "$server"); ((p > peak_query)) && peak_query=$p
  reset_peak "$server"
  fetch "$select_url" >>"$work/select"
  p=$(peak_kib "$server"); ((p > peak_select)) && peak_select=$p
  KORVANE_BENCH_MYSQL_PASSWORD=$KORVANE_TEST_MYSQL_PASSWORD "$client" 127.0.0.1 "$KORVANE_TEST_MYSQL_PORT" \
    "$KORVANE_TEST_MYSQL_USER" kbq_managed "$statement" |
    awk '$1 == "bytes" {b=$2} $1 == "ms" {t=$2/1000} $1 == "peak_rss_kb" {p=$2} END {print b, t, p}' >>"$work/direct"
  echo "round $round: query $(tail -1 "$work/query"), select $(tail -1 "$work/select"), direct $(tail -1 "$work/direct")" >&2
done
median() { sort -g -k"$2" "$1" | awk -v k="$2" '{v[NR]=$k} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

awk -v qb="$(median "$work/query" 1)" -v qt="$(median "$work/query" 2)" -v qp="$peak_query" \
    -v sb="$(median "$work/select" 1)" -v st="$(median "$work/select" 2)" -v sp="$peak_select" \
    -v db="$(median "$work/direct" 1)" -v dt="$(median "$work/direct" 2)" -v dp="$(median "$work/direct" 3)" \
    -v n="$rows" -v r="$rounds" -v cores="$(nproc)" -v loadavg="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "cores: %d, load average at the end: %s; %d rows, %d rounds (medians; peak RSS the highest)\n", cores, loadavg, n, r
  printf "%-36s %14s %10s %14s\n", "", "bytes", "seconds", "peak RSS MiB"
  printf "%-36s %14d %10.3f %14.1f\n", "POST /api/dbs/1/query (arrays)", qb, qt, qp / 1024
  printf "%-36s %14d %10.3f %14.1f\n", "GET /api/dbs/1/select (row maps)", sb, st, sp / 1024
  printf "%-36s %14d %10.3f %14.1f\n", "Connector/C (values only)", db, dt, dp / 1024
  printf "query / select bytes: %.2f, time: %.2f\n", qb / sb, qt / st
}'
