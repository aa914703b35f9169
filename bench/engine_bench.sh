#!/usr/bin/env bash
# The HTTP engine's own cost, each figure against a reference measured in the
# same run on the same machine:
#  1. GET /api/test/ping of the test server (route lookup, work-pool hand-off,
#     the token check and the envelope; no database) against the minimal Beast
#     server answering the same body (goal: at least 0.7 of its requests/s);
#  2. GET /api/sys/resources against dbs_reference_client, which runs the
#     route's statement directly over Connector/C from as many threads as wrk
#     has connections, over as many connections as the console's pool, and
#     builds the same JSON answer (goal: at least 0.7 of it);
#  and, for reading the gap, a path without a route.
# Prints requests/s, p99 and the ratios. Exits 0 whether the goals are met or
# not (the figures are the result).
#
# Settings (environment): BENCH_DURATION (10s), BENCH_CONNECTIONS (64),
# BENCH_WRK_THREADS (4), BENCH_POOL (32, the console's max-open-conns),
# BENCH_JOBS (4, build parallelism), and the CPU sets BENCH_SERVER_CPUS,
# BENCH_CLIENT_CPUS, BENCH_DB_CPUS (with 12 or more cores: 0-3, 4-7 and 8-11;
# fewer: no pinning).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh  # bench_workdir, listen_port, sql, new_console_db, console_config, admin_token, rss_kib, measure
bench_cpus

duration=${BENCH_DURATION:-10s}
conns=${BENCH_CONNECTIONS:-64}
wrk_threads=${BENCH_WRK_THREADS:-4}
pool=${BENCH_POOL:-32}

cmake --preset release >/dev/null
cmake --build --preset release -j"${BENCH_JOBS:-4}" --target korvane_test_server reference_server dbs_reference_client >/dev/null

bench_workdir bench


taskset -c "$db_cpus" scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
new_console_db kbench

console_config "$work/config.yml" 0 kbench "" $'  max-idle-conns: '"$pool"$'\n  max-open-conns: '"$pool"$'\n'
taskset -c "$server_cpus" build/release/tests/korvane_test_server -e "$work/config.yml" >"$work/korvane.out" 2>"$work/korvane.err" &
pids+=($!)
port=$(listen_port "$work/korvane.err")

token=$(admin_token "$port")
ping="http://127.0.0.1:$port/api/test/ping"
resources="http://127.0.0.1:$port/api/sys/resources"
curl -sf -H "Authorization: $token" "$ping" >"$work/ping.json"
grep -q '"data":"pong"' "$work/ping.json"
curl -sf -H "Authorization: $token" "$resources" >"$work/resources.json"

taskset -c "$server_cpus" build/release/bench/reference_server 0 "$work/ping.json" >"$work/reference.out" &
pids+=($!)
ref_port=$(listen_port "$work/reference.out")

# The route's statement, as the console's log of a slow query would show it.
statement='SELECT `id`,`pid`,`name`,`type`,`status`,`creator`,`create_time` FROM `t_resource` ORDER BY `weight` ASC'
refc() {
  KORVANE_BENCH_MYSQL_PASSWORD="$KORVANE_TEST_MYSQL_PASSWORD" KORVANE_BENCH_BUILD=resource-tree \
    taskset -c "$server_cpus" build/release/bench/dbs_reference_client 127.0.0.1 "$KORVANE_TEST_MYSQL_PORT" \
    "$KORVANE_TEST_MYSQL_USER" kbench "$@"
}
KORVANE_BENCH_PRINT=1 refc 1 1 1 "$statement" >"$work/ref_resources.json"
[[ -n "${BENCH_KEEP:-}" ]] && cp "$work/resources.json" "$work/ref_resources.json" "$BENCH_KEEP"
same=$(python3 -c 'import json,sys; print("same" if json.load(open(sys.argv[1])) == json.load(open(sys.argv[2])) else "DIFFERENT")' \
  "$work/resources.json" "$work/ref_resources.json")

taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$conns" -d2s -H "Authorization: $token" "$ping" >/dev/null
taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$conns" -d2s "http://127.0.0.1:$ref_port/" >/dev/null
read -r p_rps p_p99 < <(measure -H "Authorization: $token" "$ping")
read -r r_rps r_p99 < <(measure "http://127.0.0.1:$ref_port/")
read -r n_rps n_p99 < <(measure "http://127.0.0.1:$port/api/none")
read -r s_rps s_p99 < <(measure -H "Authorization: $token" "$resources")
secs=${duration%s}
ref_out=$(refc "$secs" "$conns" "$pool" "$statement")
d_rps=$(awk '/^requests\/s/ {print $2}' <<<"$ref_out")
d_p99=$(awk '/^p99_ms/ {print $2}' <<<"$ref_out")

echo "$conns connections, $duration; cores: servers $server_cpus, wrk $client_cpus ($wrk_threads threads), MariaDB $db_cpus (of $(nproc))"
printf '%-40s %12s %9s\n' "what" "requests/s" "p99 ms"
printf '%-40s %12s %9s\n' "korvane GET /api/test/ping (token)" "$p_rps" "$p_p99"
printf '%-40s %12s %9s\n' "reference Beast server, same body" "$r_rps" "$r_p99"
printf '%-40s %12s %9s\n' "korvane, path without a route" "$n_rps" "$n_p99"
printf '%-40s %12s %9s\n' "korvane GET /api/sys/resources" "$s_rps" "$s_p99"
printf '%-40s %12s %9s\n' "Connector/C + JSON, $conns threads/$pool conns" "$d_rps" "$d_p99"
echo "reference answer vs console answer: $same"
awk -v k="$p_rps" -v r="$r_rps" 'BEGIN {printf "ratio ping/reference: %.3f (goal 0.7)\n", k / r}'
awk -v k="$s_rps" -v r="$d_rps" 'BEGIN {printf "ratio resources/Connector-C: %.3f (goal 0.9)\n", k / r}'
