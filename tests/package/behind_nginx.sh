# Two instances of the extracted console behind nginx, configured with the
# README's block as written (its addresses, port and certificate replaced),
# sharing a private Redis: the block passes `nginx -t`, coded requests
# through nginx all succeed, also with one instance killed, and a frozen
# instance (SIGSTOP) holds no request up much beyond the short timeout.
# Sourced by package_test.sh, which provides check, $root, $etc, $work,
# $admin and the private MariaDB's settings.

source scripts/proc.sh
nx="$work/nginx"
mkdir -p "$nx/tmp"
nginx_pid= redis_pid= instance_pids=()
stop_behind_nginx() {
  for p in "${instance_pids[@]}" $nginx_pid $redis_pid; do
    kill -CONT "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
  done
  for p in "${instance_pids[@]}" $nginx_pid $redis_pid; do wait "$p" 2>/dev/null || true; done
  instance_pids=() nginx_pid= redis_pid=
}

# Redis cannot bind port 0: a candidate port, another while its log says the
# port was taken meanwhile. Its port in $redis_port.
start_redis() {
  for _ in $(seq 1 20); do
    redis_port=$(candidate_port)
    redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
    redis_pid=$!
    if wait_ready "$redis_pid" 100 0.05 grep -q 'Ready to accept connections' "$work/redis.log"; then return 0; fi
    wait "$redis_pid" 2>/dev/null || true
    redis_pid=
    grep -q 'Address already in use' "$work/redis.log" || return 1
  done
  return 1
}

# An instance on the packaged configuration with the shared Redis, bound to
# 127.0.0.1 on a port of its own; its port in $instance_port.
start_instance() {
  local log="$work/instance$1.log"
  "$root/usr/bin/korvane" -e "$etc/multi.yml" >/dev/null 2>"$log" &
  instance_pids+=($!)
  instance_port=
  for _ in $(seq 1 600); do
    instance_port=$(sed -n 's/.*Listening and serving HTTP on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log" | head -1)
    [[ -n $instance_port ]] && return 0
    sleep 0.1
  done
  return 1
}

# nginx.conf: the README's block inside an http section, pointed at the two
# instances, with a certificate made now; the API's short timeout shortened
# to $1 seconds so that the frozen case runs quickly.
write_nginx_conf() {
  local block
  block=$(awk '/^    map \$http_upgrade/{on=1} on&&/^[^ ]/{exit} on{print}' README.md | sed 's/^    //')
  block=${block//10.0.0.11:8888/127.0.0.1:$port_a}
  block=${block//10.0.0.12:8888/127.0.0.1:$port_b}
  block=${block//listen 443 ssl;/listen 127.0.0.1:$nginx_port ssl;}
  block=${block//\/etc\/ssl\/certs\/console.example.com.pem/$nx/cert.pem}
  block=${block//\/etc\/ssl\/private\/console.example.com.key/$nx/key.pem}
  block=${block//proxy_read_timeout 60s;/proxy_read_timeout $1s;}
  cat >"$nx/nginx.conf" <<EOF
user root root;
pid $nx/nginx.pid;
error_log $nx/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $nx/tmp/body;
  proxy_temp_path $nx/tmp/proxy;
  fastcgi_temp_path $nx/tmp/fastcgi;
  uwsgi_temp_path $nx/tmp/uwsgi;
  scgi_temp_path $nx/tmp/scgi;
$block
}
EOF
}

# nginx on a candidate port likewise (it refuses port 0).
start_nginx() {
  for _ in $(seq 1 20); do
    nginx_port=$(candidate_port)
    write_nginx_conf "$1"
    : >"$nx/error.log"
    nginx -p "$nx" -c "$nx/nginx.conf" -g 'daemon off;' 2>>"$nx/error.log" &
    nginx_pid=$!
    if wait_ready "$nginx_pid" 100 0.05 curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/healthz"; then return 0; fi
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
    grep -q 'Address already in use' "$nx/error.log" || return 1
  done
  return 1
}

# coded N: N requests through nginx that need a permission code; prints how
# many answered success.
coded() {
  local ok=0
  for _ in $(seq 1 "$1"); do
    curl -sk -m 30 -X POST -H "Authorization: $token" -H 'Content-Type: application/json' \
      -d "{\"id\":$admin_id,\"roleIds\":\"1\"}" "https://127.0.0.1:$nginx_port/api/sys/accounts/roles" | grep -q '"code":200' &&
      ok=$((ok + 1))
  done
  echo "$ok"
}

# slowest N: N token-only GETs through nginx; prints the longest time one
# took (seconds) when all succeeded, else "failed".
slowest() {
  local worst=0 t out
  for _ in $(seq 1 "$1"); do
    out=$(curl -sk -m 60 -w '\n%{time_total}' -H "Authorization: $token" \
      "https://127.0.0.1:$nginx_port/api/sys/accounts?pageNum=1&pageSize=1")
    grep -q '"code":200' <<<"$out" || { echo failed; return; }
    t=$(tail -n1 <<<"$out")
    worst=$(awk -v a="$worst" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$worst"
}

behind_nginx() {
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 \
    -keyout "$nx/key.pem" -out "$nx/cert.pem" >/dev/null 2>&1
  check "a private Redis starts" start_redis
  [[ -n $redis_pid ]] || return 0
  sed -e 's/^server:$/server:\n  permission-store: redis\n  listen-address: 127.0.0.1/' "$etc/config.yml" >"$etc/multi.yml"
  printf 'redis:\n  host: 127.0.0.1\n  port: %s\n' "$redis_port" >>"$etc/multi.yml"
  check "the first instance starts" start_instance a
  port_a=$instance_port
  check "the second instance starts" start_instance b
  port_b=$instance_port
  [[ -n $port_a && -n $port_b ]] || return 0
  nginx_port=443
  write_nginx_conf 60
  check "nginx -t accepts the README's block" nginx -t -q -p "$nx" -c "$nx/nginx.conf"
  local timeout=3
  check "nginx starts in front of both" start_nginx "$timeout"
  [[ -n $nginx_pid ]] || return 0

  local login
  login=$(curl -sk -X POST -H 'Content-Type: application/json' -d "{\"username\":\"admin\",\"password\":\"$admin\"}" \
    "https://127.0.0.1:$nginx_port/api/sys/accounts/login")
  token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")
  admin_id=$($root_client -N -e "SELECT id FROM \`$db\`.t_account WHERE username = 'admin'")
  check "signing in through nginx" test -n "$token"
  check "200 coded requests through nginx all succeed" test "$(coded 200)" = 200
  check "/readyz through nginx" bash -c "curl -sk 'https://127.0.0.1:$nginx_port/readyz' | grep -q '\"status\":\"ok\"'"

  # The first instance frozen: a request sent to it waits out the short
  # timeout and goes to the other; none waits much longer.
  kill -STOP "${instance_pids[0]}"
  local worst
  worst=$(slowest 20)
  kill -CONT "${instance_pids[0]}"
  check "a frozen instance fails no request (slowest ${worst}s)" test "$worst" != failed
  check "and holds none up much beyond ${timeout}s" awk -v w="$worst" -v t="$timeout" 'BEGIN { exit !(w != "failed" && w < 2 * t + 2) }'

  # The first instance killed: every request goes to the second.
  kill -KILL "${instance_pids[0]}"
  wait "${instance_pids[0]}" 2>/dev/null || true
  check "with one instance killed, 100 coded requests succeed" test "$(coded 100)" = 100
  stop_behind_nginx
}
