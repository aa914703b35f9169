#!/usr/bin/env bash
# A bounded soak of the console (release build) on 127.0.0.1 with a private
# MariaDB and a private sshd: wrk at 256 connections over a mix of API reads
# (resources, accounts, roles, machines, databases, an unknown path and a
# request without a token), while beside it
# - web terminals stream output (each runs a printing loop for 15 s, is
#   dropped by its client and opened anew),
# - files download over SFTP (a 32 MiB file again and again, each checked for
#   its whole size),
# - hostile clients come and go: every few seconds a batch of connections
#   that never finish their head, and a batch that reset mid-request.
# Prints the requests, non-2xx answers, p99 latency, the terminals and
# downloads done, and the server's resident memory, open descriptors and
# threads at the start (after a warm-up under the same load) and at the end
# (once the load stopped); checks that the server still answers.
#
#   bench/soak.sh [DURATION]     default 30m (wrk syntax: 90s, 3m, 1h)
#
# Settings (environment): SOAK_CONNECTIONS (256), SOAK_WRK_THREADS (4),
# SOAK_TERMINALS (4 streaming at once), SOAK_DOWNLOADS (2 at once),
# SOAK_WARMUP (60s of the same load before the start figures are taken: the
# worker pool and the allocator settle), SOAK_SETTLE (70 s without load before
# each of the start and end figures: the worker threads that a burst added end
# after a minute idle), KORVANE_JOBS (parallel build jobs, 4).
# Exits 1 when the server died, RSS grew by 5 % or more, descriptors did not
# come back to their start figure, a download came short or a terminal was
# ended by the server.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-30m}
warmup=${SOAK_WARMUP:-60s}
settle=${SOAK_SETTLE:-70}
conns=${SOAK_CONNECTIONS:-256}
wrk_threads=${SOAK_WRK_THREADS:-4}
terminals=${SOAK_TERMINALS:-4}
downloads=${SOAK_DOWNLOADS:-2}
jobs=${KORVANE_JOBS:-4}

cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target korvane terminal_bench_client >/dev/null
client=build/release/bench/terminal_bench_client

. bench/lib.sh  # bench_workdir, listen_port, sql, new_console_db, console_config, admin_token, rss_kib
bench_workdir soak

threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
# What the open descriptors are (sockets and pipes without their inode), and
# the server's TCP connections by peer.
fd_kinds() {
  find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' | sed -E 's/:\[[0-9]+\]$//' | sort | uniq -c
  ss -Htanp | awk -v pid="pid=$1," -v db=":$KORVANE_TEST_MYSQL_PORT" -v ssh=":$KORVANE_TEST_SSH_PORT" '
    index($0, pid) {
      peer = $5
      kind = "tcp " $1
      if (substr(peer, length(peer) - length(db) + 1) == db) kind = kind " to MariaDB"
      else if (substr(peer, length(peer) - length(ssh) + 1) == ssh) kind = kind " to sshd"
      n[kind]++
    }
    END { for (k in n) printf "%7d %s\n", n[k], k }' | sort -k2
}

scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
scripts/sshd.sh start "$work/sshd" >/dev/null
eval "$(scripts/sshd.sh env "$work/sshd")"
new_console_db ksoak

console_config "$work/config.yml" 0 ksoak $'  read-timeout: 5\n' $'  max-idle-conns: 32\n  max-open-conns: 32\n'
build/release/korvane -e "$work/config.yml" >"$work/korvane.out" 2>"$work/korvane.err" &
server=$!
pids+=("$server")
port=$(listen_port "$work/korvane.err")

token=$(admin_token "$port")

# The mix: each wrk connection walks the list in turn. The last two are
# answered 404 and with the token refusal (the envelope's code, HTTP 200).
cat >"$work/mix.lua" <<'LUA'
local paths = {
  "/api/sys/resources", "/api/sys/accounts?pageNum=1&pageSize=10", "/api/sys/roles?pageNum=1&pageSize=10",
  "/api/machines?pageNum=1&pageSize=10", "/api/dbs?pageNum=1&pageSize=10", "/api/sys/resources/1",
  "/api/none", "/api/sys/roles/1/resourceIds",
}
local n = 0
request = function()
  n = n + 1
  local p = paths[(n % #paths) + 1]
  if n % 16 == 0 then return wrk.format("GET", p) end  -- without the token
  return wrk.format("GET", p, { ["Authorization"] = TOKEN })
end
statuses = {}
response = function(status)
  statuses[status] = (statuses[status] or 0) + 1
end
local threads = {}
setup = function(thread) table.insert(threads, thread) end
done = function()
  local all = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("statuses")) do all[k] = (all[k] or 0) + v end
  end
  local line = "statuses:"
  for k, v in pairs(all) do line = line .. " " .. k .. "=" .. v end
  print(line)
end
LUA
sed -i "1i TOKEN = \"$token\"" "$work/mix.lua"

url="http://127.0.0.1:$port"
call() { curl -sf -H "Authorization: $token" "$@"; }
call -X POST "$url/api/machines" -d "$(printf '{"name":"soak","ip":"127.0.0.1","port":%s,"username":"%s","password":"%s"}' \
  "$KORVANE_TEST_SSH_PORT" "$KORVANE_TEST_SSH_USER" "$KORVANE_TEST_SSH_PASSWORD")" >/dev/null
mid=$(sql -N ksoak -e "SELECT MAX(id) FROM t_machine")
home="$KORVANE_TEST_SSH_DIR/home"
call -X POST "$url/api/machines/$mid/files" -d "{\"name\":\"home\",\"machineId\":$mid,\"type\":1,\"path\":\"$home\"}" >/dev/null
fid=$(sql -N ksoak -e "SELECT MAX(id) FROM t_machine_file")
head -c 33554432 /dev/urandom >"$home/soak.bin"
chmod 644 "$home/soak.bin"
file_size=$(stat -c %s "$home/soak.bin")
download="$url/api/machines/$mid/files/$fid/read?type=1&path=$home/soak.bin"
terminal="/api/machines/$mid/terminal?token=$token"

# The traffic beside wrk until the file $1 exists; each terminal and download
# loop writes a line per terminal or download to $2.tN / $2.dN.
side_start() {
  local stop=$1 out=$2 i
  side_pids=()
  for i in $(seq 1 "$terminals"); do
    (while [[ ! -e $stop ]]; do
       sleep 15 | "$client" stream "$port" "$terminal" "while :; do seq 1 2000; sleep 0.05; done" || echo "failed"
     done) >"$out.t$i" 2>&1 &
    side_pids+=($!)
  done
  for i in $(seq 1 "$downloads"); do
    (while [[ ! -e $stop ]]; do
       call "$download" -o /dev/null -w '%{size_download}\n' || echo "failed"
     done) >"$out.d$i" 2>&1 &
    side_pids+=($!)
  done
  # Half heads left to time out, and clients that reset in the middle of a
  # request.
  python3 - "$port" "$stop" >"$out.h" 2>&1 <<'PY' &
import os, socket, struct, sys, time
port, stop = int(sys.argv[1]), sys.argv[2]
rounds = 0
while not os.path.exists(stop):
    held = []
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/sys/resources HTTP/1.1\r\nHo")
        held.append(s)
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/sys/accounts/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"user")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    time.sleep(2)
    for s in held:
        s.close()
    rounds += 1
print("rounds", rounds)
PY
  side_pids+=($!)
  pids+=("${side_pids[@]}")
}
# Ends the side traffic of the stop file $1 and lets the server settle: the
# last half heads time out (read-timeout 5), the last terminals end, the
# threads a burst added go.
side_stop() {
  touch "$1"
  wait "${side_pids[@]}" 2>/dev/null || true
  sleep "$settle"
}

side_start "$work/warm.stop" "$work/warm"
wrk -t"$wrk_threads" -c"$conns" -d"$warmup" -s "$work/mix.lua" "$url" >/dev/null
side_stop "$work/warm.stop"
rss0=$(rss_kib "$server") fd0=$(fds "$server") th0=$(threads "$server")
fd_kinds "$server" >"$work/fds.start"
echo "start (after a $warmup warm-up and $settle s without load): RSS $((rss0 / 1024)) MiB, $fd0 descriptors, $th0 threads"

side_start "$work/stop" "$work/side"
# Samples RSS and descriptors every 10 s while the load runs.
(while kill -0 "$server" 2>/dev/null && [[ ! -e $work/stop ]]; do
   echo "$(rss_kib "$server") $(fds "$server") $(threads "$server")"
   sleep 10
 done) >"$work/samples" &
pids+=($!)

out=$(wrk -t"$wrk_threads" -c"$conns" -d"$duration" --latency -s "$work/mix.lua" "$url")
echo "$out" >"$work/wrk.log"
side_stop "$work/stop"
alive=1
kill -0 "$server" 2>/dev/null || alive=0
rss1=0 fd1=0
th1=0
if ((alive)); then
  rss1=$(rss_kib "$server") fd1=$(fds "$server") th1=$(threads "$server")
  fd_kinds "$server" >"$work/fds.end"
fi

requests=$(awk '/requests in/ {print $1}' <<<"$out")
non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
errors=$(grep -E '^ +Socket errors:' <<<"$out" || true)
p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
peak=$(awk 'BEGIN {m = 0} $1 > m {m = $1} END {print int(m / 1024)}' "$work/samples")
statuses=$(grep '^statuses:' <<<"$out" || true)
expected404=$(awk -v r="${requests:-0}" 'BEGIN {printf "%d", r / 8}')
cat "$work"/side.t* >"$work/terminals"
cat "$work"/side.d* >"$work/downloads"
t_done=$(grep -c '^bytes=' "$work/terminals" || true)
t_mib=$(awk -F'[= ]' '/^bytes=/ {n += $2} END {printf "%d", n / 1048576}' "$work/terminals")
t_cut=$(grep -c -e 'ended_early=1' -e '^failed' "$work/terminals" || true)
d_whole=$(grep -cx "$file_size" "$work/downloads" || true)
d_short=$(grep -vcx "$file_size" "$work/downloads" || true)
echo "soak: $duration, $conns connections, $wrk_threads wrk threads, $(nproc) cores"
echo "requests: ${requests:-0} ($rps/s), non-2xx: ${non2xx:-0} (the unknown path, about $expected404, answers 404), p99: $p99"
echo "$statuses"
[[ -n $errors ]] && echo "wrk:$errors"
echo "terminals: $t_done streamed ($t_mib MiB of output), $t_cut ended by the server or failed"
echo "downloads: $d_whole whole ($((file_size >> 20)) MiB each), $d_short short or failed"
echo "hostile side traffic: $(cat "$work/side.h")"
echo "end ($settle s without load): RSS $((rss1 / 1024)) MiB (peak sampled $peak MiB), $fd1 descriptors, $th1 threads"
echo "RSS MiB every 10 s: $(awk '{printf "%d ", $1 / 1024}' "$work/samples")"
drift=$(awk -v a="$rss0" -v b="$rss1" 'BEGIN {printf "%.1f", (b - a) * 100 / a}')
echo "RSS drift: $drift %"
if grep -aE 'AddressSanitizer|runtime error:|terminate called|connection ended by a failure' "$work/korvane.err" >/dev/null; then
  echo "the server logged a failure:"; grep -aE 'AddressSanitizer|runtime error:|terminate called|connection ended by a failure' "$work/korvane.err" | head
  alive=0
fi
ok=1
((alive)) || { echo "the server died"; ok=0; }
if ((alive)); then
  curl -sf -H "Authorization: $token" "$url/api/sys/resources" >/dev/null || { echo "the server no longer answers"; ok=0; }
  awk -v d="$drift" 'BEGIN {exit !(d < 5)}' || { echo "goal missed: RSS drift under 5 %"; ok=0; }
  if ((fd1 > fd0)); then
    echo "goal missed: descriptors back to their start figure; by kind, start and end:"
    diff "$work/fds.start" "$work/fds.end" || true
    ok=0
  fi
fi
((t_cut == 0 && t_done > 0)) || { echo "error: a terminal was ended by the server, or none streamed"; ok=0; }
((d_short == 0 && d_whole > 0)) || { echo "error: a download came short or failed, or none was done"; ok=0; }
((ok)) && echo "goals met: server alive and answering, RSS drift under 5 %, descriptors back to the start figure, every terminal and download whole"
((ok))
