# Shell helpers the benchmarks share (sourced, not run).

# A free TCP port on 127.0.0.1.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Waits until something listens on the port (10 s at most).
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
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
