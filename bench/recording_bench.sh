#!/usr/bin/env bash
# What recording web terminals costs, in one run on one machine: two consoles
# on the same database and sshd, one recording (the default) and one with
# server.recording: false, measured in alternation (BENCH_ROUNDS rounds, the
# median of each): (a) throughput of `cat` of a 64 MiB file through the
# terminal; (b) keystroke echo latency p50/p99 of an idle terminal; (c) the
# bytes on disk of a recorded `top -d 1` session of BENCH_TOP_SECONDS (60)
# seconds, and that scaled to 10 minutes. Prints the figures and ratios;
# exits 1 when the recording console's throughput is below 0.95 of the other
# one's or its echo p50 is more than 0.2 ms above.
#
# Settings (environment): BENCH_ROUNDS (3), BENCH_KEYS (100 typed characters,
# each erased again), BENCH_TOP_SECONDS (60), BENCH_JOBS (build parallelism, 4).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${BENCH_ROUNDS:-3}
keys=${BENCH_KEYS:-100}
top_seconds=${BENCH_TOP_SECONDS:-60}

cmake --preset release >/dev/null
cmake --build --preset release -j"${BENCH_JOBS:-4}" --target korvane terminal_bench_client >/dev/null
client=build/release/bench/terminal_bench_client

. bench/lib.sh  # bench_workdir, listen_port, sql, new_console_db, console_config, admin_token
bench_workdir rbench

scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
scripts/sshd.sh start "$work/sshd" >/dev/null
eval "$(scripts/sshd.sh env "$work/sshd")"
new_console_db rbench

# One secret key for both: each unseals the machine's stored password.
secret=$(random_key)
start_console() { # NAME SERVER_LINES: starts a console; sets port_NAME
  console_config "$work/$1.yml" 0 rbench "  instance-name: $1
  recording-dir: $work/rec-$1
$2"
  sed -i "s/^  secret-key: .*/  secret-key: $secret/" "$work/$1.yml"
  build/release/korvane -e "$work/$1.yml" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=("$!")
  printf -v "port_$1" '%s' "$(listen_port "$work/$1.err")"
}
start_console on "  recording: true
"
start_console off "  recording: false
"
# Each console knows the codes of the accounts signed in there.
token_on=$(admin_token "$port_on")
token_off=$(admin_token "$port_off")
curl -sf -H "Authorization: $token_on" -X POST "http://127.0.0.1:$port_on/api/machines" -d "$(
  printf '{"name":"bench","ip":"127.0.0.1","port":%s,"username":"%s","password":"%s"}' \
    "$KORVANE_TEST_SSH_PORT" "$KORVANE_TEST_SSH_USER" "$KORVANE_TEST_SSH_PASSWORD")" >/dev/null
id=$(sql -N rbench -e "SELECT MAX(id) FROM t_machine")
target() { local t="token_$1"; echo "/api/machines/$id/terminal?token=${!t}"; }

file="$KORVANE_TEST_SSH_DIR/home/bench-64m.txt"
head -c 50331648 /dev/urandom | base64 -w 76 >"$file"
truncate -s 67108864 "$file"
chmod 644 "$file"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
for side in on off; do
  port_var="port_$side"
  for _ in 1 2; do "$client" throughput "${!port_var}" "$(target "$side")" "cat $file > /dev/null; echo wa''rm" warm >/dev/null; done
done
: >"$work/tp_on"; : >"$work/tp_off"; : >"$work/p50_on"; : >"$work/p50_off"; : >"$work/p99_on"; : >"$work/p99_off"
for _ in $(seq 1 "$rounds"); do
  for side in on off; do
    port_var="port_$side"
    read -r t < <("$client" throughput "${!port_var}" "$(target "$side")" "cat $file; echo do''ne-mark" done-mark)
    field mb_per_s "$t" >>"$work/tp_$side"
    read -r l < <("$client" latency "${!port_var}" "$(target "$side")" "$keys")
    field p50_ms "$l" >>"$work/p50_$side"
    field p99_ms "$l" >>"$work/p99_$side"
  done
done
for m in tp_on tp_off p50_on p50_off p99_on p99_off; do printf -v "$m" '%s' "$(median <"$work/$m")"; done

# (c) A recorded top session.
coproc TOP { "$client" stream "$port_on" "$(target on)" "top -d 1"; }
sleep "$top_seconds"
exec {TOP[1]}>&-
wait "$TOP_PID" || true
sleep 2
last=$(sql -N rbench -e "SELECT MAX(id) FROM t_terminal_session WHERE instance = 'on'")
gz=$(stat -c %s "$work/rec-on/$last.cast.gz")
text=$(sql -N rbench -e "SELECT bytes FROM t_terminal_session WHERE id = $last")

echo "(a) cat of a 67108864-byte file, MB/s (median of $rounds)"
printf '  %-24s %8s\n' "recording on" "$tp_on" "recording off" "$tp_off"
awk -v a="$tp_on" -v b="$tp_off" 'BEGIN {printf "  on/off %.3f\n", a / b}'
echo "(b) keystroke echo latency, ms (p50 / p99, $keys characters typed and erased, median of $rounds)"
printf '  %-24s %6s / %s\n' "recording on" "$p50_on" "$p99_on" "recording off" "$p50_off" "$p99_off"
echo "(c) top -d 1 for $top_seconds s: $gz bytes on disk (gzip), $text bytes of cast text"
awk -v g="$gz" -v s="$top_seconds" 'BEGIN {printf "  10 minutes: about %.0f KiB on disk\n", g * 600 / s / 1024}'
goal=$(awk -v a="$tp_on" -v b="$tp_off" -v l="$p50_on" -v r="$p50_off" \
  'BEGIN {print (a >= 0.95 * b && l <= r + 0.2) ? "met" : "missed"}')
echo "goal (throughput at least 0.95 of unrecorded, echo p50 within 0.2 ms): $goal"
[[ $goal == met ]]
