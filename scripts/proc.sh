# Helpers shared by the scripts that run private servers (sourced, not run).

# A TCP port on 127.0.0.1 that was free a moment ago. Only for servers that
# cannot bind port 0 and report it (mariadbd, sshd): their start scripts
# retry with another candidate when the server's log says the port was taken
# in between (bind_failed).
candidate_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# bind_failed LOG OFFSET: the log, from byte OFFSET on, reports a port taken.
bind_failed() {
  tail -c +"$(($2 + 1))" "$1" 2>/dev/null | grep -q 'Address already in use'
}

# The size of a file in bytes (0 when it does not exist).
log_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

alive() {  # alive PID: the process exists and is not a zombie
  [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null
}

# wait_ready PID TRIES PAUSE COMMAND...: runs COMMAND every PAUSE seconds
# until it succeeds; status 1 once PID has ended, or after TRIES tries.
wait_ready() {
  local pid=$1 tries=$2 pause=$3
  shift 3
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    alive "$pid" || return 1
    sleep "$pause"
  done
  return 1
}

# wait_gone PID TRIES PAUSE: waits until PID has ended; status 1 when it is
# still there after TRIES looks PAUSE seconds apart.
wait_gone() {
  for _ in $(seq 1 "$2"); do
    alive "$1" || return 0
    sleep "$3"
  done
  return 1
}
