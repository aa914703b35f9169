#!/usr/bin/env bash
# A private OpenSSH server on 127.0.0.1 with its own configuration, host key,
# port and test account, all kept in DIR.
#
#   scripts/sshd.sh start DIR    start (or reuse) the server in DIR; prints "PORT"
#   scripts/sshd.sh stop DIR     stop it and every connection it accepted
#   scripts/sshd.sh restart DIR  stop and start again (same port, same host key)
#   scripts/sshd.sh rekey DIR    replace the host key, then restart
#   scripts/sshd.sh env DIR      print shell exports for the tests
#   scripts/sshd.sh purge DIR    stop and delete the test account
#   scripts/sshd.sh authorize DIR PUBKEY  accept the public key in file PUBKEY
#   scripts/sshd.sh keys-only DIR  refuse passwords from now on, then restart
#
# Needs root (it creates a system account). The account's name is derived from
# DIR, so servers in different directories do not share it; its home is
# DIR/home and its random password is kept in DIR/password.
#
# sshd cannot bind port 0, so a first start takes a candidate port and, when
# another process took it before sshd bound it, a new one; a restart keeps
# its port and tries again while it is taken.
#
# Unlike a system sshd restart, stop also ends the connections already
# accepted and the commands running on them (all processes below the
# listener): a restart here looks to a client like a rebooted machine, which
# is what the tests need.
set -euo pipefail
usage="usage: sshd.sh start|stop|restart|rekey|env|purge|authorize|keys-only DIR"
cmd=${1:?$usage}
dir=$(realpath -m "${2:?$usage}")
cfg="$dir/sshd_config"
key="$dir/host_ed25519_key"
user="kt$(printf '%s' "$dir" | md5sum | cut -c1-10)"

# shellcheck source=scripts/proc.sh
. "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

running() { [[ -f "$dir/sshd.pid" ]] && alive "$(cat "$dir/sshd.pid")"; }

listening() {
  ss -Htln "sport = :$1" 2>/dev/null | grep -q .
}

ensure_user() {
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd -M -d "$dir/home" -s /bin/bash "$user"
    rm -f "$dir/password"
  fi
  mkdir -p "$dir/home"
  chown "$user:" "$dir/home"
  if [[ ! -f "$dir/password" ]]; then
    local pw; pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    echo "$user:$pw" | chpasswd
    (umask 077; echo "$pw" >"$dir/password")
  fi
}

ensure_key() {
  if [[ ! -f "$key" ]]; then
    ssh-keygen -q -t ed25519 -N '' -C "korvane-test" -f "$key"
  fi
  chmod 600 "$key"
}

write_config() {
  cat >"$cfg" <<CFG
Port $(cat "$dir/port")
ListenAddress 127.0.0.1
HostKey $key
PidFile none
PasswordAuthentication $([[ -f "$dir/keys_only" ]] && echo no || echo yes)
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $dir/authorized_keys
UsePAM no
PermitRootLogin no
AllowUsers $user
Subsystem sftp internal-sftp
StrictModes no
MaxSessions 64
AcceptEnv LANG LC_*
MaxStartups 200
UseDNS no
PrintMotd no
CFG
}

# announced OFFSET: the log, from byte OFFSET on, has sshd's own line that it
# listens on its port.
announced() {
  tail -c +"$(($1 + 1))" "$dir/sshd.log" | grep -q "^Server listening on 127.0.0.1 port $(cat "$dir/port")"
}

# Starts sshd on the port in $dir/port and waits for its own "Server
# listening" line. Status 1: the port was taken; 2: it failed otherwise.
launch() {
  local mark; mark=$(log_size "$dir/sshd.log")
  # setsid: the server leads its own process group and does not get the
  # caller's terminal signals.
  setsid /usr/sbin/sshd -D -e -f "$cfg" </dev/null >>"$dir/sshd.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/sshd.pid"
  if wait_ready "$pid" 400 0.05 announced "$mark"; then return 0; fi
  bind_failed "$dir/sshd.log" "$mark" || return 2
  wait "$pid" 2>/dev/null || true
  return 1
}

start() {
  mkdir -p "$dir" /run/sshd
  chmod 755 "$dir"
  if running; then cat "$dir/port"; return 0; fi
  ensure_user
  ensure_key
  local keep=0 rc
  [[ -f "$dir/port" ]] && keep=1
  for _ in $(seq 1 40); do
    [[ -f "$dir/port" ]] || candidate_port >"$dir/port"
    write_config
    rc=0; launch || rc=$?
    if ((rc == 0)); then cat "$dir/port"; return 0; fi
    ((rc == 1)) || break
    if ((keep)); then sleep 0.25; else rm -f "$dir/port"; fi
  done
  echo "sshd in $dir did not start; see $dir/sshd.log" >&2
  tail -20 "$dir/sshd.log" >&2 || true
  return 1
}

# reap PID: waits for PID to end after its signal; kills it after 5 s.
reap() { wait_gone "$1" 100 0.05 || kill -KILL "$1" 2>/dev/null || true; }

descendants() {  # descendants PID: every process below PID, children first listed last
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      found[root] = 1
      do {
        more = 0
        for (p in parent) if (!(p in found) && (parent[p] in found)) { found[p] = 1; more = 1 }
      } while (more)
      for (p in found) if (p != root) print p
    }'
}

stop() {
  running || return 0
  local pid; pid=$(cat "$dir/sshd.pid")
  # The processes of the accepted connections and of the sessions on them:
  # taken before any of them ends, as orphans would leave the tree.
  local below; below=$(descendants "$pid")
  kill "$pid"
  # The connections' own processes end first and at once (SIGKILL), the
  # commands after them: no connection can still tell its client how its
  # command ended (an exit signal, a channel close); to the client the
  # connection is simply gone, whatever order the processes are scheduled in.
  local conns="" cmds="" p comm
  while read -r p comm; do
    if [[ "$comm" == sshd ]]; then conns+=" $p"; else cmds+=" $p"; fi
  done < <(ps -o pid=,comm= -p "$(printf '%s\n' "$below" | paste -sd, -)" 2>/dev/null || true)
  for p in $conns; do kill -KILL "$p" 2>/dev/null || true; done
  for p in $cmds; do kill "$p" 2>/dev/null || true; done
  reap "$pid"
  for p in $below; do reap "$p"; done
  local port; port=$(cat "$dir/port")
  for _ in $(seq 1 100); do
    listening "$port" || break
    sleep 0.05
  done
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  rekey) stop; rm -f "$key" "$key.pub"; start ;;
  authorize) cat "${3:?$usage PUBKEY}" >>"$dir/authorized_keys" ;;
  keys-only) touch "$dir/keys_only"; stop; start ;;
  purge)
    stop
    if id -u "$user" >/dev/null 2>&1; then userdel -f "$user" 2>/dev/null; fi
    rm -f "$dir/password"
    ;;
  env)
    echo "export KORVANE_TEST_SSH_HOST=127.0.0.1"
    echo "export KORVANE_TEST_SSH_PORT=$(cat "$dir/port")"
    echo "export KORVANE_TEST_SSH_USER=$user"
    echo "export KORVANE_TEST_SSH_PASSWORD=$(cat "$dir/password")"
    echo "export KORVANE_TEST_SSH_DIR=$dir"
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
