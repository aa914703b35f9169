#!/usr/bin/env bash
# Browsers gone without a FIN (a laptop asleep, a dropped Wi-Fi, a proxy that
# lost the socket): BENCH_GHOSTS (50) terminals whose client stops answering
# at once, against two consoles in the same run, each on a private sshd of
# its own: one with the WebSocket bounds (server.ws-ping-interval
# BENCH_PING, 30 s, and server.ws-idle-timeout BENCH_IDLE, 90 s: the
# defaults) and one without them (both 0, the reference). Each ghost first
# starts BENCH_GHOST_CMD (`yes`: output that backs up in the console while
# nobody reads it), then its client process is frozen (SIGSTOP: its sockets
# stay open, no FIN, no pong, nothing read). Prints, for both consoles, the
# pseudo-terminal sessions on their sshd and the console's RSS before the
# ghosts, with the ghosts frozen, and once ping + idle + 15 s have passed.
# Exits 1 when the bounded console still has sessions then.
#
# Settings (environment): BENCH_GHOSTS, BENCH_PING, BENCH_IDLE,
# BENCH_GHOST_CMD, BENCH_JOBS (build parallelism, 4), and the CPU sets of
# bench/lib.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh  # bench_cpus, bench_workdir, new_console_db, console_config, listen_port, admin_token, rss_kib
bench_cpus

ghosts=${BENCH_GHOSTS:-50}
ping=${BENCH_PING:-30}
idle=${BENCH_IDLE:-90}
ghost_cmd=${BENCH_GHOST_CMD:-yes ghost-output-line}

cmake --preset release >/dev/null
cmake --build --preset release -j"${BENCH_JOBS:-4}" --target korvane >/dev/null

bench_workdir ghost

taskset -c "$db_cpus" scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"

# The ghost client: opens the terminals, starts the command in each, says
# "ready" and then waits to be frozen.
cat >"$work/ghosts.py" <<'PY'
import base64, json, os, socket, struct, sys, time
port, path, count, cmd = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]

def frame(text):
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    head += bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + struct.pack("!H", len(data))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))

socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("the console closed a terminal before it opened")
        got += chunk
    if b" 101 " not in got.split(b"\r\n")[0]:
        sys.exit("not upgraded: " + got.split(b"\r\n")[0].decode())
    # The shell's first output (the prompt) says that it runs.
    s.settimeout(30)
    rest = got.split(b"\r\n\r\n", 1)[1]
    while not rest:
        rest = s.recv(4096)
    s.sendall(frame(json.dumps({"type": "cmd", "msg": cmd + "\r"})))
    socks.append(s)
time.sleep(2)  # the commands' output is under way
print("ready", flush=True)
while True:
    time.sleep(3600)
PY

# One side of the comparison: a private sshd, a console with its settings, a
# machine on that sshd. Sets <name>_console, <name>_port, <name>_user.
side() {
  local name=$1 server_lines=$2
  taskset -c "$client_cpus" scripts/sshd.sh start "$work/sshd-$name" >/dev/null
  local user sshport sshpass
  user=$(scripts/sshd.sh env "$work/sshd-$name" | sed -n 's/^export KORVANE_TEST_SSH_USER=//p')
  sshport=$(scripts/sshd.sh env "$work/sshd-$name" | sed -n 's/^export KORVANE_TEST_SSH_PORT=//p')
  sshpass=$(scripts/sshd.sh env "$work/sshd-$name" | sed -n 's/^export KORVANE_TEST_SSH_PASSWORD=//p')
  new_console_db "ghost_$name"
  console_config "$work/$name.yml" 0 "ghost_$name" "$server_lines"
  taskset -c "$server_cpus" build/release/korvane -e "$work/$name.yml" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  local port tok
  port=$(listen_port "$work/$name.err")
  tok=$(admin_token "$port")
  curl -sf -H "Authorization: $tok" -X POST "http://127.0.0.1:$port/api/machines" -d "$(
    printf '{"name":"ghost","ip":"127.0.0.1","port":%s,"username":"%s","password":"%s"}' \
      "$sshport" "$user" "$sshpass")" >/dev/null
  local id
  id=$(sql -N "ghost_$name" -e "SELECT MAX(id) FROM t_machine")
  printf -v "${name}_console" %s "$pid"
  printf -v "${name}_port" %s "$port"
  printf -v "${name}_user" %s "$user"
  printf -v "${name}_path" %s "/api/machines/$id/terminal?token=$tok"
}
# Cleanup wakes frozen ghosts (so that they can be ended) and purges the
# sshd accounts of both sides.
bench_cleanup_sides() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
  for d in "$work"/sshd-*; do
    if [[ -d $d ]]; then scripts/sshd.sh purge "$d" >/dev/null 2>&1 || true; fi
  done
  bench_cleanup
}
trap bench_cleanup_sides EXIT

# Pseudo-terminal sessions of the user on its sshd: session leaders with a
# terminal.
sessions() { ps -u "$1" -o pid=,sid=,tty= 2>/dev/null | awk '$1 == $2 && $3 != "?"' | wc -l; }

side bounded "  ws-ping-interval: $ping
  ws-idle-timeout: $idle
"
side unbounded "  ws-ping-interval: 0
  ws-idle-timeout: 0
"

declare -A before
for s in bounded unbounded; do
  c=${s}_console u=${s}_user
  before[$s]="$(sessions "${!u}") $(rss_kib "${!c}")"
done

for s in bounded unbounded; do
  p=${s}_port q=${s}_path
  taskset -c "$client_cpus" python3 "$work/ghosts.py" "${!p}" "${!q}" "$ghosts" "$ghost_cmd" >"$work/ghosts-$s.out" &
  pids+=("$!")
  printf -v "${s}_ghosts" %s "$!"
done
for s in bounded unbounded; do
  for _ in $(seq 1 600); do
    grep -q ready "$work/ghosts-$s.out" 2>/dev/null && break
    sleep 0.2
  done
  grep -q ready "$work/ghosts-$s.out" || { echo "the ghosts of $s did not open" >&2; exit 1; }
  g=${s}_ghosts
  kill -STOP "${!g}"
done
frozen=$(date +%s)
sleep 5  # the output backs up as far as the console lets it

declare -A held after
for s in bounded unbounded; do
  c=${s}_console u=${s}_user
  held[$s]="$(sessions "${!u}") $(rss_kib "${!c}")"
done
wait_s=$((ping + idle + 15 - ($(date +%s) - frozen)))
((wait_s > 0)) && sleep "$wait_s"
for s in bounded unbounded; do
  c=${s}_console u=${s}_user
  after[$s]="$(sessions "${!u}") $(rss_kib "${!c}")"
done
for s in bounded unbounded; do
  g=${s}_ghosts
  kill -CONT "${!g}" 2>/dev/null || true
done

echo "$ghosts terminals frozen without a FIN, each having started: $ghost_cmd"
printf '%-42s %18s %18s %22s\n' "console" "before the ghosts" "ghosts frozen" "after $((ping + idle + 15)) s"
for s in bounded unbounded; do
  read -r s0 r0 <<<"${before[$s]}"
  read -r s1 r1 <<<"${held[$s]}"
  read -r s2 r2 <<<"${after[$s]}"
  label="ping ${ping} s, idle ${idle} s"
  [[ $s == unbounded ]] && label="no ping, no idle timeout"
  printf '%-42s %18s %18s %22s\n' "$label: sshd sessions" "$s0" "$s1" "$s2"
  printf '%-42s %18s %18s %22s\n' "$label: RSS (MiB)" "$((r0 / 1024))" "$((r1 / 1024))" "$((r2 / 1024))"
done

read -r s2 _ <<<"${after[bounded]}"
if ((s2 != 0)); then
  echo "FAIL: the bounded console kept $s2 sessions" >&2
  exit 1
fi
