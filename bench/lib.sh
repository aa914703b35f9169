# Shell helpers the benchmarks share (sourced, not run, from the project's
# root).

# bench_cpus: the CPU sets $server_cpus (the console and the references
# standing in for it), $client_cpus (load generators, sshd, sftp) and
# $db_cpus (MariaDB) from BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS and
# BENCH_DB_CPUS; by default 0-3, 4-7 and 8-11 with 12 or more cores, every
# core for each with fewer.
bench_cpus() {
  if (($(nproc) >= 12)); then
    server_cpus=${BENCH_SERVER_CPUS:-0-3}
    client_cpus=${BENCH_CLIENT_CPUS:-4-7}
    db_cpus=${BENCH_DB_CPUS:-8-11}
  else
    local all="0-$(($(nproc) - 1))"
    server_cpus=${BENCH_SERVER_CPUS:-$all}
    client_cpus=${BENCH_CLIENT_CPUS:-$all}
    db_cpus=${BENCH_DB_CPUS:-$all}
  fi
}

# Makes the run's private directory $work (named after $1) and the array pids
# of its background processes. When the script ends, they are killed, the
# run's MariaDB ($work/mariadb) and sshd ($work/sshd, with its test account)
# are stopped and the directory is removed.
bench_workdir() {
  work=$(mktemp -d "/tmp/korvane-$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -d $work/sshd ]]; then scripts/sshd.sh purge "$work/sshd" >/dev/null 2>&1 || true; fi
  scripts/mariadb.sh stop "$work/mariadb" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# listen_port LOG: the port of a server started with port 0, from its line
# "... Listening ... on :PORT" in LOG (the console's start-up line, or the
# reference server's), once it is there (60 s at most).
listen_port() {
  local port
  for _ in $(seq 1 600); do
    port=$(sed -n 's/.*Listening .*on :\([0-9][0-9]*\)$/\1/p' "$1" 2>/dev/null | head -1)
    if [[ -n $port ]]; then echo "$port"; return 0; fi
    sleep 0.1
  done
  echo "no listening line in $1" >&2
  return 1
}

# An HS256 token for account 1 under the key, valid for an hour.
sign_token() {
  python3 - "$1" <<'PY'
import base64, hashlib, hmac, json, sys, time
enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
head = enc(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
body = enc(json.dumps({"exp": int(time.time()) + 3600, "id": 1, "username": "bench"}, separators=(",", ":")).encode())
sig = enc(hmac.new(sys.argv[1].encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
print(f"{head}.{body}.{sig}")
PY
}

# Resident set size of a process in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Peak resident set size since the last reset_peak, in KiB.
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# Starts a new peak measurement at the current resident set size.
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }

# The private MariaDB's client (after `eval "$(scripts/mariadb.sh env DIR)"`).
sql() { mariadb --no-defaults -h127.0.0.1 -P"$KORVANE_TEST_MYSQL_PORT" -u"$KORVANE_TEST_MYSQL_USER" -p"$KORVANE_TEST_MYSQL_PASSWORD" "$@"; }

# 32 random bytes in hex (a key for the configuration).
random_key() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# Creates the database DB with the console's schema and seed; the
# administrator's new random password is left in $password.
new_console_db() {
  sql -e "CREATE DATABASE $1 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  build/release/korvane -schema | sql "$1"
  password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  local digest
  digest=$(printf '%s' "$password" | md5sum | cut -d' ' -f1)
  { echo "SET @admin_password_digest = '$digest';"; cat db/seed.sql; } | sql "$1"
}

# Writes a console configuration, readable by its owner alone:
#   console_config FILE PORT DB [SERVER_LINES] [MYSQL_LINES]
# with more lines of the server and mysql sections, each line indented by two
# spaces and ended by a newline.
console_config() {
  (umask 077; cat >"$1" <<CFG
server:
  port: $2
  model: release
  jwt-key: $(random_key)
  secret-key: $(random_key)
${4:-}mysql:
  host: 127.0.0.1:$KORVANE_TEST_MYSQL_PORT
  username: $KORVANE_TEST_MYSQL_USER
  password: $KORVANE_TEST_MYSQL_PASSWORD
  db-name: $3
  config: charset=utf8mb4&loc=Local&parseTime=true
${5:-}
CFG
  )
}

# console_up CONFIG [PREFIX...]: starts build/release/korvane with CONFIG
# (through the command PREFIX, e.g. taskset -c 0-3), its output in
# $work/korvane.out and .err; sets console (its pid, also in pids), port, api
# and token (the administrator's, signed in with $password).
console_up() {
  local config=$1
  shift
  "$@" build/release/korvane -e "$config" >"$work/korvane.out" 2>"$work/korvane.err" &
  console=$!
  pids+=("$console")
  port=$(listen_port "$work/korvane.err")
  api="http://127.0.0.1:$port/api"
  token=$(admin_token "$port")
}

# Signs in as the administrator with $password on PORT; prints the token.
admin_token() {
  curl -sf -X POST "http://127.0.0.1:$1/api/sys/accounts/login" \
    -d "{\"username\":\"admin\",\"password\":\"$password\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}

# measure [wrk options] URL: runs wrk on $client_cpus with $wrk_threads
# threads, $conns connections for $duration, its output appended to
# $work/wrk.log; prints "requests-per-second p99-in-ms". Failed answers end
# the benchmark, except on /api/none (the path that matches no route).
measure() {
  local out
  out=$(taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$conns" -d"$duration" --latency "$@")
  echo "$out" >>"$work/wrk.log"
  if [[ "$*" != */api/none* ]] && grep -q "Non-2xx" <<<"$out"; then
    echo "wrk saw failed answers:" >&2
    echo "$out" >&2
    exit 1
  fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}
