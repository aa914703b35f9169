#!/usr/bin/env bash
# Script runs on many machines: a 2 s script on BENCH_MACHINES (50) machine
# rows (all on one private sshd) started once as a run on many machines with
# parallelism BENCH_MACHINES, against the same script run one machine after
# the other through the single-run route, in the same run on the same
# machine. Prints the times, the ratio of the run on many machines to one
# single run (goal: at most 1.3), and the console's threads and resident
# memory (idle and peak) during the run on many machines; exits 1 when a run
# fails.
#
# Settings (environment): BENCH_MACHINES (50), BENCH_SCRIPT_SECONDS (2),
# BENCH_JOBS (build parallelism, 4).
set -euo pipefail
cd "$(dirname "$0")/.."

machines=${BENCH_MACHINES:-50}
seconds=${BENCH_SCRIPT_SECONDS:-2}

cmake --preset release >/dev/null
cmake --build --preset release -j"${BENCH_JOBS:-4}" --target korvane >/dev/null

. bench/lib.sh  # bench_workdir, sql, new_console_db, console_config, console_up
bench_workdir fanout-bench

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
status_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
new_console_db kfanout
scripts/sshd.sh start "$work/sshd" >/dev/null
eval "$(scripts/sshd.sh env "$work/sshd")"

console_config "$work/config.yml" 0 kfanout "  script-fanout-max-parallel: $machines
" $'  max-idle-conns: 8\n  max-open-conns: 16\n'
console_up "$work/config.yml"
call() { curl -sf -H "Authorization: $token" "$@"; }
field() { python3 -c "import json,sys; d=json.load(sys.stdin); assert d['code']==200, d; print($1)"; }

call -X POST "$api/machines" -d "{\"name\":\"m0\",\"ip\":\"127.0.0.1\",\"port\":$KORVANE_TEST_SSH_PORT,\"username\":\"$KORVANE_TEST_SSH_USER\",\"password\":\"$KORVANE_TEST_SSH_PASSWORD\"}" | field "''" >/dev/null
first=$(sql -N kfanout -e "SELECT MAX(id) FROM t_machine")
for i in $(seq 1 $((machines - 1))); do
  sql kfanout -e "INSERT INTO t_machine (name, ip, port, username, password, create_time) SELECT 'm$i', ip, port, username, password, NOW() FROM t_machine WHERE id = $first"
done
ids=$(sql -N kfanout -e "SELECT GROUP_CONCAT(id ORDER BY id) FROM t_machine")
sql kfanout -e "INSERT INTO t_machine_script (name, machine_id, type, description, script, create_time) VALUES ('nap', 9999999, 1, '', 'sleep $seconds; echo rested', NOW())"
script=$(sql -N kfanout -e "SELECT MAX(id) FROM t_machine_script")
single() { call "$api/machines/$1/scripts/$script/run" | field "d['data']" >/dev/null; }

# Warm up: every machine's connection is made once.
for id in ${ids//,/ }; do call "$api/machines/$id/top" >/dev/null || true; done
idle_threads=$(status_of "$console" Threads)
idle_rss=$(status_of "$console" VmRSS)

# 1. One run, then every machine one after the other, through the single-run route.
t0=$(now); single "$first"; t1=$(now)
one=$(elapsed "$t0" "$t1")
t0=$(now)
for id in ${ids//,/ }; do single "$id"; done
t1=$(now)
sequential=$(elapsed "$t0" "$t1")

# 2. One run on every machine at once, sampled for threads and memory.
echo 0 >"$work/threads.max"; echo 0 >"$work/rss.max"
(
  tmax=0; rmax=0
  while :; do
    t=$(status_of "$console" Threads); r=$(status_of "$console" VmRSS)
    ((t > tmax)) && { tmax=$t; echo "$tmax" >"$work/threads.max"; }
    ((r > rmax)) && { rmax=$r; echo "$rmax" >"$work/rss.max"; }
    sleep 0.05
  done
) &
sampler=$!
pids+=("$sampler")
t0=$(now)
run=$(call -X POST "$api/script-runs" -d "{\"scriptId\":$script,\"machineIds\":[$ids],\"parallel\":$machines}" | field "d['data']")
# The run's row tells its end (a lighter look than the route's whole answer).
while [[ "$(sql -N kfanout -e "SELECT state FROM t_script_run WHERE id = $run")" == running ]]; do sleep 0.01; done
t1=$(now)
kill "$sampler"; wait "$sampler" 2>/dev/null || true
fanout=$(elapsed "$t0" "$t1")
failed=$(call "$api/script-runs/$run" | field "sum(t['state'] != 'ok' for t in d['data']['targets'])")
[[ "$failed" == 0 ]] || { echo "$failed targets of the run failed" >&2; exit 1; }

echo "script of $seconds s on $machines machine rows (one sshd)"
echo "one run (single-run route):             $one s"
echo "$machines runs one after the other:          $sequential s"
echo "one run on $machines machines, parallel $machines:  $fanout s"
echo "ratio many-machines / one run:          $(ratio "$fanout" "$one") (goal <= 1.3)"
echo "ratio one-after-the-other / many:       $(ratio "$sequential" "$fanout")"
echo "console threads idle / peak:            $idle_threads / $(cat "$work/threads.max")"
echo "console RSS idle / peak (KiB):          $idle_rss / $(cat "$work/rss.max")"
