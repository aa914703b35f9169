#!/usr/bin/env bash
# Load benchmark of GET /api/sys/resources (with a valid token, over the seeded
# resources) against a minimal Beast server answering the same JSON body, in
# the same run on the same machine. Prints requests per second and p99
# latency of both, and the throughput ratio; exits 1 when the console reaches
# less than half the reference's throughput or its p99 is 20 ms or more.
#
# Settings (environment): BENCH_DURATION (10s), BENCH_CONNECTIONS (64),
# BENCH_WRK_THREADS (4), BENCH_WORKERS (the console's worker-threads; 0: its
# default), and the CPU sets BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS,
# BENCH_DB_CPUS (with 12 or more cores: 0-3, 4-7 and 8-11; fewer: no pinning).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh  # bench_workdir, listen_port, sql, new_console_db, console_config, admin_token, rss_kib, measure
bench_cpus

duration=${BENCH_DURATION:-10s}
conns=${BENCH_CONNECTIONS:-64}
wrk_threads=${BENCH_WRK_THREADS:-4}

scripts/build.sh release korvane reference_server >/dev/null

bench_workdir bench


# The console's database: schema and seed, with a known administrator password.
taskset -c "$db_cpus" scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
new_console_db kbench

console_config "$work/config.yml" 0 kbench "  worker-threads: ${BENCH_WORKERS:-0}"$'\n' $'  max-idle-conns: 32\n  max-open-conns: 32\n'
taskset -c "$server_cpus" build/release/korvane -e "$work/config.yml" >"$work/korvane.out" 2>"$work/korvane.err" &
pids+=($!)
port=$(listen_port "$work/korvane.err")

token=$(admin_token "$port")
url="http://127.0.0.1:$port/api/sys/resources"
curl -sf -H "Authorization: $token" "$url" >"$work/body.json"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["code"]==200 and d["data"], d' "$work/body.json"

taskset -c "$server_cpus" build/release/bench/reference_server 0 "$work/body.json" >"$work/reference.out" &
pids+=($!)
ref_port=$(listen_port "$work/reference.out")
ref_url="http://127.0.0.1:$ref_port/api/sys/resources"

# Warm both up, then measure them one after the other.
taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$conns" -d2s -H "Authorization: $token" "$url" >/dev/null
taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$conns" -d2s "$ref_url" >/dev/null
read -r k_rps k_p99 < <(measure -H "Authorization: $token" "$url")
read -r r_rps r_p99 < <(measure "$ref_url")
# For reading the gap: the console's answer to a path that matches no route
# (its HTTP layer and worker hand-off alone: no token check, no database).
read -r n_rps n_p99 < <(measure "http://127.0.0.1:$port/api/none")

ratio=$(awk -v k="$k_rps" -v r="$r_rps" 'BEGIN {printf "%.3f", k / r}')
echo "GET /api/sys/resources, $conns connections, $duration, body $(wc -c <"$work/body.json") bytes"
echo "cores: servers $server_cpus, wrk $client_cpus ($wrk_threads threads), MariaDB $db_cpus (of $(nproc))"
printf '%-18s %14s %10s\n' "server" "requests/s" "p99 ms"
printf '%-18s %14s %10s\n' "korvane" "$k_rps" "$k_p99"
printf '%-18s %14s %10s\n' "reference (Beast)" "$r_rps" "$r_p99"
printf '%-18s %14s %10s\n' "korvane, no route" "$n_rps" "$n_p99"
echo "ratio korvane/reference: $ratio"
if awk -v q="$ratio" -v p="$k_p99" 'BEGIN {exit !(q >= 0.5 && p < 20)}'; then
  echo "target met: at least half the reference's throughput, p99 under 20 ms"
else
  echo "target missed: at least half the reference's throughput and p99 under 20 ms"
  exit 1
fi
