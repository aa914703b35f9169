#!/usr/bin/env bash
# The status sampler's cost: BENCH_MACHINES machine rows (200), all pointing
# at one private sshd, sampled every BENCH_INTERVAL seconds (10). The console
# runs twice on the same database, first with sampling off, then on; in each
# run, over BENCH_WINDOW seconds (60), it measures the console's CPU (user +
# system, per cent of one core) and its resident set at the end, and the
# latency of sign-in and of the resource list (sequential requests with
# curl: median and p99 in ms), plus the samples stored during the window;
# with sampling on also the latency of the landing page's route (every
# machine's latest sample and last hour), over an hour of samples stored
# beforehand as the sampler would have stored them.
# Prints one line per run; measures, judges nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

machines=${BENCH_MACHINES:-200}
interval=${BENCH_INTERVAL:-10}
window=${BENCH_WINDOW:-60}
bin=${KORVANE_BIN:-build/release/korvane}
if [[ -z ${KORVANE_BIN:-} ]]; then scripts/build.sh release korvane >/dev/null; fi

. bench/lib.sh  # bench_workdir, listen_port, sql, new_console_db, console_config, admin_token, rss_kib
bench_workdir sampler

scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
scripts/sshd.sh start "$work/sshd" >/dev/null
eval "$(scripts/sshd.sh env "$work/sshd")"
new_console_db ksampler

# CPU ticks (user + system) of a process.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Milliseconds of n sequential requests: prints "median p99".
latency() {
  local n=$1
  shift
  for _ in $(seq 1 "$n"); do curl -s -o /dev/null -w '%{time_total}\n' "$@"; done |
    sort -n | awk '{v[NR] = $1 * 1000} END {printf "%.2f %.2f\n", v[int((NR + 1) / 2)], v[int(NR * 0.99 + 0.999)]}'
}

# One run: run LABEL INTERVAL.
run() {
  local label=$1 every=$2 port
  # Both runs share one configuration (the key the machine passwords are
  # sealed with, port 0) but for the interval.
  if [[ ! -f $work/config.yml ]]; then
    console_config "$work/config.yml" 0 ksampler \
      "  status-sample-interval: 0"$'\n'"  known-hosts: $work/known_hosts"$'\n' $'  max-idle-conns: 8\n  max-open-conns: 32\n'
  fi
  (umask 077; sed -e "s/^  status-sample-interval: .*/  status-sample-interval: $every/" \
    "$work/config.yml" >"$work/config-$label.yml")
  "$bin" -e "$work/config-$label.yml" >"$work/korvane-$label.out" 2>"$work/korvane-$label.err" &
  local pid=$!
  pids+=("$pid")
  port=$(listen_port "$work/korvane-$label.err") || { tail -n 20 "$work/korvane-$label.err" >&2; exit 1; }
  local token
  token=$(admin_token "$port")
  if [[ $(sql -N ksampler -e "SELECT COUNT(*) FROM t_machine") == 0 ]]; then
    curl -sf -H "Authorization: $token" -H 'Content-Type: application/json' "http://127.0.0.1:$port/api/machines" \
      -d "{\"name\":\"m1\",\"ip\":\"$KORVANE_TEST_SSH_HOST\",\"port\":$KORVANE_TEST_SSH_PORT,\"username\":\"$KORVANE_TEST_SSH_USER\",\"password\":\"$KORVANE_TEST_SSH_PASSWORD\"}" |
      grep -q '"code":200'
    sql ksampler -e "INSERT INTO t_machine (name, ip, username, password, port)
      SELECT CONCAT('m', seq), ip, username, password, port FROM t_machine, seq_2_to_${machines} WHERE name = 'm1'"
  fi
  # Let the first rounds dial every machine before the window starts.
  sleep $((every > 0 ? 2 * every : 1))
  local samples0 ticks0 t0
  samples0=$(sql -N ksampler -e "SELECT COUNT(*) FROM t_machine_sample")
  ticks0=$(cpu_ticks "$pid")
  t0=$(date +%s.%N)
  local login resources fleet=""
  local body="{\"username\":\"admin\",\"password\":\"$password\"}"
  sleep $((window / 3))
  login=$(latency 50 -X POST "http://127.0.0.1:$port/api/sys/accounts/login" -d "$body")
  resources=$(latency 200 -H "Authorization: $token" "http://127.0.0.1:$port/api/sys/resources")
  if ((every > 0)); then
    fleet=$(latency 20 -H "Authorization: $token" "http://127.0.0.1:$port/api/machine-samples" |
      awk '{print "  landing p50 " $1 " p99 " $2 " ms"}')
  fi
  local t1
  t1=$(awk -v t0="$t0" -v w="$window" 'BEGIN {printf "%.3f", t0 + w}')
  while awk -v t1="$t1" -v now="$(date +%s.%N)" 'BEGIN {exit !(now < t1)}'; do sleep 0.5; done
  local ticks1 samples1 elapsed hz
  ticks1=$(cpu_ticks "$pid")
  samples1=$(sql -N ksampler -e "SELECT COUNT(*) FROM t_machine_sample")
  elapsed=$(awk -v t0="$t0" -v now="$(date +%s.%N)" 'BEGIN {print now - t0}')
  hz=$(getconf CLK_TCK)
  printf '%-22s cpu %6.1f %%  rss %7d KiB  samples %6d  sign-in %s ms  resources %s ms%s\n' \
    "$label (interval $every)" \
    "$(awk -v a="$ticks0" -v b="$ticks1" -v e="$elapsed" -v hz="$hz" 'BEGIN {print 100 * (b - a) / hz / e}')" \
    "$(rss_kib "$pid")" "$((samples1 - samples0))" "$(echo "$login" | awk '{print "p50 " $1 " p99 " $2}')" \
    "$(echo "$resources" | awk '{print "p50 " $1 " p99 " $2}')" "$fleet"
  sql -N ksampler -e "SELECT COUNT(*), SUM(reachable) FROM t_machine_sample" >"$work/samples-$label.txt"
  kill "$pid"
  wait "$pid" || true
}

echo "$machines machine rows on one private sshd, window ${window}s, $(nproc) cores"
run off 0
# The hour before the second run, one sample per machine and interval.
sql ksampler -e "INSERT INTO t_machine_sample (machine_id, sample_time, reachable, cpu_us, cpu_sy, cpu_id,
    mem_total, mem_used, mem_avail, load1, load5, load15, tasks, users, cores, uptime)
  SELECT id, NOW() - INTERVAL seq * $interval SECOND, 1, 20, 5, 75, 16000000, 6000000, 9000000, 1.5, 1.2, 1.0,
    300, 1, 8, '3 days' FROM t_machine, seq_1_to_$((3600 / interval))"
run on "$interval"
read -r total reachable <"$work/samples-on.txt"
echo "stored samples (with the hour stored beforehand): $total, reachable: $reachable"
