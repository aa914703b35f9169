#!/usr/bin/env bash
# The web terminal against OpenSSH's own client (ssh -tt) on the same private
# sshd, in the same run: (a) throughput of `cat` of a 64 MiB file, beside
# ssh -tt and beside the ceiling the 60 ms tick and the 4 MiB output bound
# allow; (b) keystroke echo latency p50/p99, idle with a key every 80, 40 and
# 20 ms and while another terminal on the same machine streams, beside
# ssh -tt; (c) the console's RSS and thread
# count with 200 open idle terminals against none. Prints the figures and
# ratios; exits 1 when the terminal's throughput is under 0.9 of
# min(ceiling, ssh -tt) or its idle p50 is more than 5 ms above ssh -tt's.
#
# Settings (environment): BENCH_TERMINALS (200), BENCH_KEYS (100 typed
# characters, each erased again), BENCH_TICK_MS (the console's
# server.terminal-tick-ms, 60; with 0 there is no tick ceiling and the goal
# adds: p50 with a key every 20 ms within 2 ms of ssh -tt's), BENCH_JOBS
# (build parallelism, 4), and the
# CPU sets BENCH_SERVER_CPUS (the console), BENCH_CLIENT_CPUS (sshd, ssh and
# the bench client), BENCH_DB_CPUS (MariaDB): 0-3, 4-7 and 8-11 with 12 or
# more cores; fewer: no pinning.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh  # bench_cpus, bench_workdir, listen_port, sql, new_console_db, console_config, admin_token, rss_kib
bench_cpus

terminals=${BENCH_TERMINALS:-200}
keys=${BENCH_KEYS:-100}
tick=${BENCH_TICK_MS:-60}

cmake --preset release >/dev/null
cmake --build --preset release -j"${BENCH_JOBS:-4}" --target korvane terminal_bench_client >/dev/null
bench_client=build/release/bench/terminal_bench_client
client() { taskset -c "$client_cpus" "$bench_client" "$@"; }

bench_workdir tbench

status_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

taskset -c "$db_cpus" scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
taskset -c "$client_cpus" scripts/sshd.sh start "$work/sshd" >/dev/null
eval "$(scripts/sshd.sh env "$work/sshd")"
export SSHPASS=$KORVANE_TEST_SSH_PASSWORD

new_console_db kbench

console_config "$work/config.yml" 0 kbench "  terminal-tick-ms: $tick
"
taskset -c "$server_cpus" build/release/korvane -e "$work/config.yml" >"$work/korvane.out" 2>"$work/korvane.err" &
server=$!
pids+=("$server")
port=$(listen_port "$work/korvane.err")

token=$(admin_token "$port")
# The sshd allows 64 sessions per connection: the idle terminals are spread
# over machine rows that all name the one sshd (one connection each).
machines=$((terminals > 0 ? (terminals + 49) / 50 : 1))
for i in $(seq 1 "$machines"); do
  curl -sf -H "Authorization: $token" -X POST "http://127.0.0.1:$port/api/machines" -d "$(
    printf '{"name":"bench-%s","ip":"127.0.0.1","port":%s,"username":"%s","password":"%s"}' \
      "$i" "$KORVANE_TEST_SSH_PORT" "$KORVANE_TEST_SSH_USER" "$KORVANE_TEST_SSH_PASSWORD")" >/dev/null
done
ids=($(sql -N kbench -e "SELECT id FROM t_machine ORDER BY id"))
target() { echo "/api/machines/$1/terminal?token=$token"; }

# The file: 64 MiB of printable lines.
file="$KORVANE_TEST_SSH_DIR/home/bench-64m.txt"
head -c 50331648 /dev/urandom | base64 -w 76 >"$file"
truncate -s 67108864 "$file"
chmod 644 "$file"
size=$(stat -c %s "$file")
ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=error -p "$KORVANE_TEST_SSH_PORT")
ssh_to="$KORVANE_TEST_SSH_USER@127.0.0.1"

# (a) Throughput.
for _ in 1 2; do client throughput "$port" "$(target "${ids[0]}")" "cat $file > /dev/null; echo wa''rm" warm >/dev/null; done
read -r t_line < <(client throughput "$port" "$(target "${ids[0]}")" "cat $file; echo do''ne-mark" done-mark)
t_mbs=$(sed -n 's/.*mb_per_s=\([0-9.]*\).*/\1/p' <<<"$t_line")
# ssh -tt's time without its login (measured alone, the median of three).
elapsed() {
  local start
  start=$(date +%s.%N)
  "$@" </dev/null >"$work/ssh.out"
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}'
}
login=$(for _ in 1 2 3; do elapsed taskset -c "$client_cpus" sshpass -e ssh -tt "${ssh_opts[@]}" "$ssh_to" true; echo; done | sort -n | sed -n 2p)
s_total=$(elapsed taskset -c "$client_cpus" sshpass -e ssh -tt "${ssh_opts[@]}" "$ssh_to" "stty raw -echo; cat $file")
s_bytes=$(stat -c %s "$work/ssh.out")
s_secs=$(awk -v t="$s_total" -v l="$login" 'BEGIN {printf "%.3f", t - l}')
s_mbs=$(awk -v n="$s_bytes" -v s="$s_secs" 'BEGIN {printf "%.1f", n / s / 1e6}')
# What the 4 MiB output bound lets through per tick; no tick: no ceiling.
ceiling=$(awk -v t="$tick" 'BEGIN {if (t > 0) printf "%.1f", 4 * 1048576 / (t / 1000) / 1e6; else print "inf"}')

# (b) Keystroke echo latency, idle (a key every 80, 40 and 20 ms) and beside a
# streaming terminal.
read -r l_idle < <(client latency "$port" "$(target "${ids[0]}")" "$keys")
read -r s_idle < <(client ssh-latency 127.0.0.1 "$KORVANE_TEST_SSH_PORT" "$KORVANE_TEST_SSH_USER" "$keys")
for gap in 40 20; do
  read -r "l_gap$gap" < <(client latency "$port" "$(target "${ids[0]}")" "$keys" "$gap")
  read -r "s_gap$gap" < <(client ssh-latency 127.0.0.1 "$KORVANE_TEST_SSH_PORT" "$KORVANE_TEST_SSH_USER" "$keys" "$gap")
done
coproc STREAM { client stream "$port" "$(target "${ids[0]}")" "while :; do cat $file; done"; }
sleep 1
read -r l_busy < <(client latency "$port" "$(target "${ids[0]}")" "$keys")
exec {STREAM[1]}>&-
wait "$STREAM_PID" || true
taskset -c "$client_cpus" sshpass -e ssh -tt "${ssh_opts[@]}" "$ssh_to" "stty raw -echo; while :; do cat $file; done" >/dev/null 2>&1 &
sstream=$!
sleep 1
read -r s_busy < <(client ssh-latency 127.0.0.1 "$KORVANE_TEST_SSH_PORT" "$KORVANE_TEST_SSH_USER" "$keys")
# sshpass, its ssh and the remote loop all go.
pkill -P "$sstream" 2>/dev/null || true
kill "$sstream" 2>/dev/null || true
wait "$sstream" 2>/dev/null || true

# (c) Memory and threads with idle terminals (BENCH_TERMINALS=0: skipped).
sleep 1
rss0=$(status_field "$server" VmRSS)
thr0=$(status_field "$server" Threads)
rss1=$rss0 thr1=$thr0 ready=skipped
if ((terminals > 0)); then
  targets=()
  for id in "${ids[@]}"; do targets+=("$(target "$id")"); done
  coproc IDLE { client idle "$port" "$terminals" "${targets[@]}"; }
  read -r ready <&"${IDLE[0]}"
  sleep 2
  rss1=$(status_field "$server" VmRSS)
  thr1=$(status_field "$server" Threads)
  exec {IDLE[1]}>&-
  wait "$IDLE_PID" || true
fi

p50() { sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$1"; }
p99() { sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<<"$1"; }
echo "(a) cat of a $size-byte file, MB/s"
printf '  %-34s %8s\n' "terminal (tick $tick ms)" "$t_mbs" "ssh -tt" "$s_mbs" "ceiling (4 MiB per tick)" "$ceiling"
awk -v t="$t_mbs" -v s="$s_mbs" -v c="$ceiling" \
  'BEGIN {printf "  terminal/ssh -tt %.2f", t / s; if (c != "inf") printf ", terminal/ceiling %.2f", t / c; print ""}'
echo "(b) keystroke echo latency, ms (p50 / p99, $keys characters typed and erased)"
printf '  %-34s %6s / %s\n' "terminal, idle" "$(p50 "$l_idle")" "$(p99 "$l_idle")" \
  "ssh -tt, idle" "$(p50 "$s_idle")" "$(p99 "$s_idle")" \
  "terminal, a key every 40 ms" "$(p50 "$l_gap40")" "$(p99 "$l_gap40")" \
  "ssh -tt, a key every 40 ms" "$(p50 "$s_gap40")" "$(p99 "$s_gap40")" \
  "terminal, a key every 20 ms" "$(p50 "$l_gap20")" "$(p99 "$l_gap20")" \
  "ssh -tt, a key every 20 ms" "$(p50 "$s_gap20")" "$(p99 "$s_gap20")" \
  "terminal, another one streaming" "$(p50 "$l_busy")" "$(p99 "$l_busy")" \
  "ssh -tt, another one streaming" "$(p50 "$s_busy")" "$(p99 "$s_busy")"
echo "(c) console with $terminals idle terminals on $machines machine connections ($ready)"
printf '  %-34s %8s KiB %4s threads\n' "none" "$rss0" "$thr0" "$terminals open" "$rss1" "$thr1"
((terminals > 0)) && awk -v a="$rss0" -v b="$rss1" -v n="$terminals" 'BEGIN {printf "  %.1f KiB per terminal\n", (b - a) / n}'

goal=$(awk -v t="$t_mbs" -v s="$s_mbs" -v c="$ceiling" -v l="$(p50 "$l_idle")" -v r="$(p50 "$s_idle")" \
  -v tick="$tick" -v l20="$(p50 "$l_gap20")" -v r20="$(p50 "$s_gap20")" \
  'BEGIN {m = (c == "inf" || s < c) ? s : c; ok = t >= 0.9 * m && l <= r + 5
          if (tick == 0) ok = ok && l20 <= r20 + 2
          print ok ? "met" : "missed"}')
echo "goal (throughput at least 0.9 of min(ceiling, ssh -tt), idle p50 within 5 ms of ssh -tt$([[ $tick == 0 ]] && echo ', p50 with a key every 20 ms within 2 ms of ssh -tt')): $goal"
[[ $goal == met ]]
