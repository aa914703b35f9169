#!/usr/bin/env bash
# File transfer benchmark: downloads and uploads through the console's file
# routes against OpenSSH's own sftp client on the same private sshd, in the
# same run on the same machine. Prints MB/s of each, the ratios, and the
# console's resident memory (idle and peak) during each transfer; exits 1
# when a transfer fails or its bytes differ.
#
#   1. download of one file:  GET .../read?type=1   vs  sftp get
#   2. upload of one file:    POST .../upload (until the file is whole on the
#      machine; also the seconds from the answer to then: the bytes are
#      written to the machine while the body arrives)  vs  sftp put
#   3. BENCH_PARALLEL (8) downloads at once on one machine  vs  as many
#      sftp get at once
#
# Settings (environment): BENCH_FILE_MIB (512), BENCH_PARALLEL (8),
# BENCH_SSH_BULK (the console's server.ssh-bulk-connections; unset: its
# default; 0: every transfer on the one shared connection),
# BENCH_JOBS (build parallelism, 4), BENCH_SERVER_CPUS / BENCH_CLIENT_CPUS
# (with 12 or more cores: 0-3 and 4-7; fewer: no pinning; sshd and sftp run
# on the client set).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh  # bench_workdir, listen_port, sql, new_console_db, console_config, admin_token, rss_kib
bench_cpus

mib=${BENCH_FILE_MIB:-512}
parallel=${BENCH_PARALLEL:-8}
command -v sshpass >/dev/null || { echo "sshpass is missing: run scripts/install.sh" >&2; exit 2; }

cmake --preset release >/dev/null
cmake --build --preset release -j"${BENCH_JOBS:-4}" --target korvane sftp_transfer_client >/dev/null

bench_workdir files-bench

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN {printf "%.1f", b / 1048576 / (t1 - t0)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Samples the console's RSS every 50 ms into $work/rss.max until stopped.
sampler=""
start_rss() {
  echo 0 >"$work/rss.max"
  (
    max=0
    while :; do
      r=$(rss "$console")
      ((r > max)) && { max=$r; echo "$max" >"$work/rss.max"; }
      sleep 0.05
    done
  ) &
  sampler=$!
}
stop_rss() {
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  cat "$work/rss.max"
}

# The console's database, with a known administrator password.
scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
new_console_db kbench

# The machine: a private sshd with its own account.
taskset -c "$client_cpus" scripts/sshd.sh start "$work/sshd" >/dev/null
eval "$(scripts/sshd.sh env "$work/sshd")"
home="$KORVANE_TEST_SSH_DIR/home"
ssh_opts=(-q -o StrictHostKeyChecking=no -o UserKnownHostsFile="$work/known_hosts_sftp" -o LogLevel=ERROR
  -P "$KORVANE_TEST_SSH_PORT")
target="$KORVANE_TEST_SSH_USER@127.0.0.1"
sftp_run() { SSHPASS="$KORVANE_TEST_SSH_PASSWORD" taskset -c "$client_cpus" sshpass -e sftp "${ssh_opts[@]}" "$@"; }

bulk_setting=""
[[ -n "${BENCH_SSH_BULK:-}" ]] && bulk_setting="  ssh-bulk-connections: $BENCH_SSH_BULK"$'\n'
console_config "$work/config.yml" 0 kbench "$bulk_setting" $'  max-idle-conns: 8\n  max-open-conns: 8\n'
taskset -c "$server_cpus" build/release/korvane -e "$work/config.yml" >"$work/korvane.out" 2>"$work/korvane.err" &
console=$!
pids+=("$console")
port=$(listen_port "$work/korvane.err")
api="http://127.0.0.1:$port/api"
token=$(admin_token "$port")
call() { curl -sf -H "Authorization: $token" "$@"; }
ok() { python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["code"]==200, d'; }
call -X POST "$api/machines" -d "{\"name\":\"bench\",\"ip\":\"127.0.0.1\",\"port\":$KORVANE_TEST_SSH_PORT,\"username\":\"$KORVANE_TEST_SSH_USER\",\"password\":\"$KORVANE_TEST_SSH_PASSWORD\"}" | ok
mid=$(sql -N kbench -e "SELECT MAX(id) FROM t_machine")
call -X POST "$api/machines/$mid/files" -d "{\"name\":\"home\",\"machineId\":$mid,\"type\":1,\"path\":\"$home\"}" | ok
fid=$(sql -N kbench -e "SELECT MAX(id) FROM t_machine_file")
files="$api/machines/$mid/files/$fid"

head -c "$((mib << 20))" /dev/urandom >"$home/big.bin"
head -c "$((mib << 20))" /dev/urandom >"$work/up.bin"
chown "$KORVANE_TEST_SSH_USER:" "$home/big.bin"
bytes=$((mib << 20))
sum_big=$(sha256sum <"$home/big.bin" | cut -d' ' -f1)
sum_up=$(sha256sum <"$work/up.bin" | cut -d' ' -f1)

# Warm up: the console's SSH connection and SFTP client, the page cache.
call "$files/read?type=1&path=$home/big.bin" -o /dev/null
sftp_run "$target:$home/big.bin" /dev/null
idle=$(rss "$console")

# 1. One download (to /dev/null like sftp's; the bytes are checked by a
# digest of a second, untimed download).
start_rss
t0=$(now)
size=$(call "$files/read?type=1&path=$home/big.bin" -o /dev/null -w '%{size_download}')
t1=$(now)
peak_dl=$(stop_rss)
[[ "$size" == "$bytes" ]] || { echo "the console's download has $size bytes" >&2; exit 1; }
got=$(call "$files/read?type=1&path=$home/big.bin" | sha256sum | cut -d' ' -f1)
[[ "$got" == "$sum_big" ]] || { echo "the console's download differs" >&2; exit 1; }
t2=$(now)
sftp_run "$target:$home/big.bin" /dev/null
t3=$(now)
k_dl=$(mbps "$bytes" "$t0" "$t1")
s_dl=$(mbps "$bytes" "$t2" "$t3")

# 2. One upload: until the file is whole on the machine.
rm -f "$home/up.bin"
start_rss
t0=$(now)
call -F "path=$home" -F "file=@$work/up.bin" "$files/upload" | ok
ta=$(now)
while [[ "$(stat -c %s "$home/up.bin" 2>/dev/null || echo 0)" != "$bytes" ]]; do
  grep -q "文件上传失败" "$work/korvane.err" && { echo "the upload failed:" >&2; grep "文件上传失败" "$work/korvane.err" >&2; exit 1; }
  sleep 0.01
done
t1=$(now)
peak_up=$(stop_rss)
[[ "$(sha256sum <"$home/up.bin" | cut -d' ' -f1)" == "$sum_up" ]] || { echo "the console's upload differs" >&2; exit 1; }
rm -f "$home/up.bin"
t2=$(now)
printf 'put %s %s\n' "$work/up.bin" "$home/up.bin" | sftp_run -o BatchMode=no -b - "$target" >/dev/null
t3=$(now)
[[ "$(sha256sum <"$home/up.bin" | cut -d' ' -f1)" == "$sum_up" ]] || { echo "sftp's upload differs" >&2; exit 1; }
k_up=$(mbps "$bytes" "$t0" "$t1")
k_up_after=$(awk -v a="$ta" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
s_up=$(mbps "$bytes" "$t2" "$t3")

# 3. Parallel downloads of the same file on the one machine.
start_rss
t0=$(now)
running=()
for i in $(seq 1 "$parallel"); do
  (call "$files/read?type=1&path=$home/big.bin" -o /dev/null -w '%{size_download}' >"$work/par.$i") &
  running+=($!)
done
wait "${running[@]}"
t1=$(now)
peak_par=$(stop_rss)
for i in $(seq 1 "$parallel"); do
  [[ "$(cat "$work/par.$i")" == "$bytes" ]] || { echo "parallel download $i is short" >&2; exit 1; }
done
t2=$(now)
running=()
for i in $(seq 1 "$parallel"); do
  sftp_run "$target:$home/big.bin" /dev/null &
  running+=($!)
done
wait "${running[@]}"
t3=$(now)
k_par=$(mbps "$((bytes * parallel))" "$t0" "$t1")
s_par=$(mbps "$((bytes * parallel))" "$t2" "$t3")

# The console's SFTP layer alone (no HTTP), same transfers.
layer() {
  SSHPASS="$KORVANE_TEST_SSH_PASSWORD" taskset -c "$server_cpus" build/release/bench/sftp_transfer_client 127.0.0.1 \
    "$KORVANE_TEST_SSH_PORT" "$KORVANE_TEST_SSH_USER" "$work/known_hosts_layer" "$@"
}
l_dl=$(layer get "$home/big.bin" 1)
rm -f "$home/up.bin"
l_up=$(layer put "$work/up.bin" "$home/up.bin")
[[ "$(sha256sum <"$home/up.bin" | cut -d' ' -f1)" == "$sum_up" ]] || { echo "the SFTP layer's upload differs" >&2; exit 1; }
l_par=$(layer get "$home/big.bin" "$parallel")

echo "file of $mib MiB; ssh-bulk-connections ${BENCH_SSH_BULK:-default}; console on CPUs $server_cpus, sshd/sftp/curl on $client_cpus (of $(nproc))"
printf '%-34s %10s %10s %8s %18s\n' "transfer" "console" "sftp" "ratio" "console RSS KiB"
printf '%-34s %10s %10s %8s %18s\n' "download (MB/s)" "$k_dl" "$s_dl" "$(ratio "$k_dl" "$s_dl")" "$idle -> $peak_dl"
printf '%-34s %10s %10s %8s %18s\n' "upload, whole (MB/s)" "$k_up" "$s_up" "$(ratio "$k_up" "$s_up")" "$idle -> $peak_up"
printf '%-34s %10s\n' "upload, answer to whole (s)" "$k_up_after"
printf '%-34s %10s %10s %8s %18s\n' "$parallel downloads at once (MB/s)" "$k_par" "$s_par" "$(ratio "$k_par" "$s_par")" "$idle -> $peak_par"
echo "the SFTP layer alone (sftp_transfer_client, no HTTP):"
printf '%-34s %10s %10s %8s\n' "  download (MB/s)" "$l_dl" "$s_dl" "$(ratio "$l_dl" "$s_dl")"
printf '%-34s %10s %10s %8s\n' "  upload (MB/s)" "$l_up" "$s_up" "$(ratio "$l_up" "$s_up")"
printf '%-34s %10s %10s %8s\n' "  $parallel downloads at once (MB/s)" "$l_par" "$s_par" "$(ratio "$l_par" "$s_par")"
