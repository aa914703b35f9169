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
