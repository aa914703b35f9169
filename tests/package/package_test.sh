#!/usr/bin/env bash
# Builds the Debian package and checks it as an operator would meet it: its
# contents and metadata, lintian, the systemd unit, and the extracted binary
# started with the packaged configuration (pointed at the private MariaDB)
# after korvane-setup, signing in as the administrator it printed; the
# set-up's database hosts; an upgrade from the previous package's tables
# (two instances starting together on them); a secret-key rotation with a
# saved machine; two instances behind nginx (behind_nginx.sh).
#
# Needs the private MariaDB's and sshd's settings in the environment
# (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; fi
}

deb=$(scripts/package.sh)
work=$(mktemp -d /tmp/korvane-package.XXXXXX)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  declare -F stop_behind_nginx >/dev/null && stop_behind_nginx
  rm -rf "$work"
}
trap cleanup EXIT

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
has() { grep -qx "./$1" <<<"$contents"; }
for f in usr/bin/korvane usr/sbin/korvane-setup etc/korvane/config.yml lib/systemd/system/korvane.service \
         usr/share/korvane/db/seed.sql \
         usr/share/korvane/machine/shell/monitor.sh usr/share/doc/korvane/copyright \
         lib/systemd/system/korvane@.service usr/share/man/man1/korvane.1.gz usr/share/man/man8/korvane-setup.8.gz; do
  check "contains $f" has "$f"
done
if [[ -f web/package.json ]]; then check "contains the browser console" has usr/share/korvane/web/index.html; fi
check "config.yml is a conffile" grep -qx /etc/korvane/config.yml <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
check "depends found by dpkg-shlibdeps" grep -q 'libssh-4' <(dpkg-deb -f "$deb" Depends)
check "no secret in the packaged configuration" bash -c "! dpkg-deb --fsys-tarfile '$deb' | tar -xO ./etc/korvane/config.yml | grep -Eq '^ *(jwt-key|secret-key|password):'"
check "lintian finds no error and no warning" lintian --fail-on error,warning "$deb"

root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$work/korvane.service"
sed "s#/usr/bin/korvane#$root/usr/bin/korvane#" "$root/lib/systemd/system/korvane.service" >"$unit"
getent passwd korvane >/dev/null || adduser --system --group --no-create-home --quiet korvane
check "systemd-analyze verify" systemd-analyze verify "$unit"
# The template, as the instance korvane@second.service.
instance="$work/korvane@second.service"
sed "s#/usr/bin/korvane#$root/usr/bin/korvane#" "$root/lib/systemd/system/korvane@.service" >"$instance"
check "systemd-analyze verify of a template instance" systemd-analyze verify "$instance"
check "the template's instance has its own configuration and state" \
  grep -qx 'ExecStart=.* -e /etc/korvane/%i.yml' "$instance"
check "the unit is Type=notify with a watchdog" grep -qx 'WatchdogSec=30' "$unit"
# The unit's exposure figure, 0 (locked down) to 10: at most 3.0.
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "     systemd-analyze security: exposure ${exposure:-?}"
check "systemd-analyze security exposure at most 3.0" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 3.0) }'
check "--version" bash -c "'$root/usr/bin/korvane' --version | grep -qx 'korvane [0-9.]*'"
check "the binary carries its tables' steps" bash -c "'$root/usr/bin/korvane' -schema | grep -q 'INSERT INTO t_schema_version'"

# The packaged configuration, pointed at the private MariaDB and this root.
etc="$root/etc/korvane"
db="kv_package_$$"
sed -i -e "s#^  port: 8888#  port: 0#" -e "s#^  host: 127.0.0.1:3306#  host: 127.0.0.1:$KORVANE_TEST_MYSQL_PORT#" \
  -e "s#^  db-name: korvane#  db-name: $db#" -e "s#^  username: korvane#  username: kvpkg$$#" \
  -e "s#/usr/share/korvane#$root/usr/share/korvane#g" -e "s#/var/lib/korvane#$work#" "$etc/config.yml"
od -An -N32 -tx1 /dev/urandom | tr -d ' \n' >"$etc/jwt.key"
export KORVANE_BIN="$root/usr/bin/korvane"
setup_out=$(KORVANE_SHARE="$root/usr/share/korvane" \
  KORVANE_SETUP_CLIENT="mariadb --no-defaults -S $KORVANE_TEST_MYSQL_DIR/mysqld.sock -uroot" \
  "$root/usr/sbin/korvane-setup" "$etc/config.yml")
admin=$(sed -n 's/^ First administrator: admin \/ //p' <<<"$setup_out")
check "korvane-setup prints the administrator's password" test -n "$admin"
check "the database password file is private" test "$(stat -c %a "$etc/db.password")" = 600

# Port 0: the start-up line names the port the console was given.
port_of() {  # port_of LOG: waits for the start-up line in LOG and prints its port
  local p
  for _ in $(seq 1 600); do
    p=$(sed -n 's/.*Listening and serving HTTP on :\([0-9][0-9]*\)$/\1/p' "$1" | head -1)
    [[ -n $p ]] && break
    sleep 0.1
  done
  echo "$p"
}
"$root/usr/bin/korvane" -e "$etc/config.yml" >"$work/out.log" 2>"$work/err.log" &
server_pid=$!
port=$(port_of "$work/err.log")
check "the extracted console names its port" test -n "$port"
login=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$admin\"}" "http://127.0.0.1:$port/api/sys/accounts/login")
check "the extracted console signs the administrator in" grep -q '"code":200.*"token"' <<<"$login"
check "the extracted console serves the API reference as in the repository" \
  cmp -s docs/openapi.json <(curl -s "http://127.0.0.1:$port/api/openapi.json")
# --reset-admin: a new password that signs in, the old one refused.
reset_out=$(KORVANE_SHARE="$root/usr/share/korvane" \
  KORVANE_SETUP_CLIENT="mariadb --no-defaults -S $KORVANE_TEST_MYSQL_DIR/mysqld.sock -uroot" \
  "$root/usr/sbin/korvane-setup" --reset-admin "$etc/config.yml")
reset=$(sed -n 's/^ Administrator reset: admin \/ //p' <<<"$reset_out")
check "korvane-setup --reset-admin prints a new password" test -n "$reset" -a "$reset" != "$admin"
sign_in() {
  curl -s -X POST -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$1\"}" "http://127.0.0.1:$port/api/sys/accounts/login"
}
check "the reset password signs in" grep -q '"code":200.*"token"' <(sign_in "$reset")
old=$(sign_in "$admin")
check "the old password is refused" grep -q '用户名或密码错误' <<<"$old"
admin=$reset
# A machine saved with its password (sealed with secret_key) that connects.
token=$(sign_in "$admin" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
api() { curl -s -X "$1" -H "Authorization: $token" -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$port$2"; }
saved=$(api POST /api/machines "{\"name\":\"pkg-ssh\",\"ip\":\"$KORVANE_TEST_SSH_HOST\",\"port\":$KORVANE_TEST_SSH_PORT,\"username\":\"$KORVANE_TEST_SSH_USER\",\"password\":\"$KORVANE_TEST_SSH_PASSWORD\"}")
check "a machine is saved" grep -q '"code":200' <<<"$saved"
machine=$(mariadb --no-defaults -S "$KORVANE_TEST_MYSQL_DIR/mysqld.sock" -uroot -N -e "SELECT MAX(id) FROM \`$db\`.t_machine")
connects() { api GET "/api/machines/$machine/top" | grep -q '"code":200'; }
check "the saved machine connects" connects
kill -TERM "$server_pid"
status=0; wait "$server_pid" || status=$?
server_pid=
check "SIGTERM ends the console with status 0" test "$status" -eq 0

# korvane-setup again: the account may connect from each --allow-host; the
# password stays.
root_client="mariadb --no-defaults -S $KORVANE_TEST_MYSQL_DIR/mysqld.sock -uroot"
setup() { KORVANE_SHARE="$root/usr/share/korvane" KORVANE_SETUP_CLIENT="$root_client" "$root/usr/sbin/korvane-setup" "$@"; }
accounts() { $root_client -N -e "SELECT GROUP_CONCAT(Host ORDER BY Host) FROM mysql.user WHERE User = 'kvpkg$$'"; }
as_account() {
  mariadb --no-defaults -h 127.0.0.1 -P "$KORVANE_TEST_MYSQL_PORT" -u "kvpkg$$" -p"$(cat "$etc/db.password")" -N \
    -e 'SELECT COUNT(*) FROM t_account_token_floor' "$db" >/dev/null
}
check "korvane-setup again keeps the data" setup --allow-host 127.0.0.1 --allow-host '10.0.0.%' "$etc/config.yml"
check "--allow-host gives the account each host" test "$(accounts)" = "10.0.0.%,127.0.0.1"
check "the account still connects with its password" as_account
# An upgrade from the previous package's tables (no version table, not yet
# the newest table) holding data: korvane-setup brings them to the version.
as_root_sql() { $root_client -N "$db" -e "$1"; }
kept() { as_root_sql "SELECT CONCAT_WS('|', (SELECT COUNT(*) FROM t_account), (SELECT name FROM t_machine WHERE id = $machine))"; }
before=$(kept)
as_root_sql "DROP TABLE t_schema_version; DROP TABLE t_account_token_floor"
check "korvane-setup on the previous package's tables" setup "$etc/config.yml"
check "it records the steps" test "$(as_root_sql "SELECT GROUP_CONCAT(version ORDER BY version) FROM t_schema_version")" = \
  "$("$KORVANE_BIN" -schema | sed -n 's/^INSERT INTO t_schema_version (version, name) VALUES (\([0-9]*\),.*/\1/p' | paste -sd,)"
check "it adds the missing table and keeps the data" test \
  "$(as_root_sql "SELECT COUNT(*) FROM t_account_token_floor")|$(kept)" = "0|$before"
# Two instances starting together on the previous package's tables: one
# applies the steps, the other finds them applied.
as_root_sql "DROP TABLE t_schema_version"
pids=()
for i in 1 2; do
  "$KORVANE_BIN" -e "$etc/config.yml" >/dev/null 2>"$work/together$i.log" &
  pids+=($!)
done
check "two instances started together both serve" test -n "$(port_of "$work/together1.log")" -a -n "$(port_of "$work/together2.log")"
check "exactly one of them applied the steps" test "$(cat "$work/together1.log" "$work/together2.log" | grep -c '数据库表结构已从版本 0 升级到')" -eq 1
check "each step is recorded once" test "$(as_root_sql "SELECT COUNT(*) = COUNT(DISTINCT version) AND COUNT(*) > 0 FROM t_schema_version")" = 1
kill -TERM "${pids[@]}"
wait "${pids[@]}" || true
# A database newer than the binary: start-up refused with status 3, not restarted.
as_root_sql "INSERT INTO t_schema_version (version, name) VALUES (9999, 'newer')"
newer=0; "$KORVANE_BIN" -e "$etc/config.yml" >/dev/null 2>"$work/newer.log" || newer=$?
check "a newer database refuses start-up with status 3" test "$newer" -eq 3
check "the refusal names both versions" grep -q '版本 9999 比本程序认识的版本 [0-9]* 新' "$work/newer.log"
check "the unit does not restart on status 3" grep -qx 'RestartPreventExitStatus=3' "$unit"
as_root_sql "DELETE FROM t_schema_version WHERE version = 9999"

# --rotate-secret-key while data exists: the console started again connects
# to the saved machine; the old key no longer opens the stored password.
old_key=$(cat "$etc/secret_key")
check "korvane-setup --rotate-secret-key" setup --rotate-secret-key "$etc/config.yml"
check "the key file is new, private and the old one kept" test \
  "$(cat "$etc/secret_key.old")|$(stat -c %a "$etc/secret_key")" = "$old_key|600" -a "$(cat "$etc/secret_key")" != "$old_key"
"$KORVANE_BIN" -e "$etc/config.yml" >/dev/null 2>"$work/rotated.log" &
server_pid=$!
port=$(port_of "$work/rotated.log")
check "the console starts with the new key" test -n "$port"
token=$(sign_in "$admin" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
check "the saved machine still connects" connects
kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=
etc3="$work/etc3"
mkdir -p "$etc3"
cp -p "$etc/config.yml" "$etc/jwt.key" "$etc/db.password" "$etc3/"
printf '%s\n' "$old_key" >"$etc3/secret_key"
chmod 600 "$etc3/secret_key"
refused=0; "$KORVANE_BIN" -e "$etc3/config.yml" >/dev/null 2>"$work/oldkey.log" || refused=$?
check "the old key no longer opens the stored passwords" test "$refused" -eq 3
check "it says so" grep -q '打不开已加密保存的机器密码' "$work/oldkey.log"

# A second host without the first one's password file is refused, and the
# account keeps its password.
etc2="$work/etc2"
mkdir -p "$etc2"
cp "$etc/config.yml" "$etc2/config.yml"
second=0; second_err=$(setup "$etc2/config.yml" 2>&1 >/dev/null) || second=$?
check "a second host without db.password is refused" test "$second" -eq 2
check "it says to copy the password file" grep -q "copy its db.password" <<<"$second_err"
check "no password file is left behind" test ! -e "$etc2/db.password" -a ! -e "$etc2/db.password.new"
check "the first host's password still works" as_account
# A database elsewhere needs the hosts the account may connect from.
remote=0; remote_err=$("$root/usr/sbin/korvane-setup" --db-host 192.0.2.1:3306 "$etc2/config.yml" 2>&1) || remote=$?
check "a remote database without --allow-host is refused" test "$remote" -eq 2
check "it names --allow-host" grep -q -- "--allow-host" <<<"$remote_err"

source tests/package/behind_nginx.sh
behind_nginx

$root_client -e "DROP DATABASE \`$db\`; DROP USER 'kvpkg$$'@'127.0.0.1'; DROP USER 'kvpkg$$'@'10.0.0.%'"

echo "package: $passed passed, $failed failed"
((failed == 0))
