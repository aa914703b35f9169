#!/usr/bin/env bash
# Runs the console on this machine: installs what it needs, builds a release
# binary, starts a private MariaDB under .local/ (reused when running), loads
# the schema and, the first time, the seed with a first administrator whose
# password is printed once, builds the browser console (web/dist, skipped
# when nothing changed), writes .local/config.yml and serves on
# http://localhost:${KORVANE_PORT:-8888} (the console at /, the API under
# /api). Data is kept between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
local_dir="$root/.local"
port=${KORVANE_PORT:-8888}
mkdir -p "$local_dir"

scripts/install.sh
scripts/build.sh release korvane
scripts/web_build.sh

scripts/mariadb.sh start "$local_dir/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$local_dir/mariadb")"
sql() { mariadb --no-defaults -h127.0.0.1 -P"$KORVANE_TEST_MYSQL_PORT" -u"$KORVANE_TEST_MYSQL_USER" -p"$KORVANE_TEST_MYSQL_PASSWORD" "$@"; }

sql -e "CREATE DATABASE IF NOT EXISTS korvane CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
build/release/korvane -schema | sql korvane
if [[ $(sql -N korvane -e "SELECT COUNT(*) FROM t_account") == 0 ]]; then
  # Only the digest reaches the database client, on its standard input.
  password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  digest=$(printf '%s' "$password" | md5sum | cut -d' ' -f1)
  { echo "SET @admin_password_digest = '$digest';"; cat db/seed.sql; } | sql korvane
  echo "=============================================================="
  echo " First administrator: admin / $password"
  echo " (shown only once; change it after signing in)"
  echo "=============================================================="
fi

config="$local_dir/config.yml"
if [[ ! -f "$config" ]]; then
  jwt=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077; cat >"$config" <<CFG
app:
  name: korvane
  version: 1.0.0
server:
  port: $port
  model: release
  cors: true
  jwt-key: $jwt
  secret-key: $secret
  known-hosts: $local_dir/known_hosts
  static:
    - relative-path: /
      root: $root/web/dist
mysql:
  host: 127.0.0.1:$KORVANE_TEST_MYSQL_PORT
  username: $KORVANE_TEST_MYSQL_USER
  password: $KORVANE_TEST_MYSQL_PASSWORD
  db-name: korvane
  config: charset=utf8mb4&loc=Local&parseTime=true
  max-idle-conns: 5
  max-open-conns: 20
CFG
  )
fi
if ! grep -q '^  static:' "$config"; then
  # A configuration written before the browser console existed gets it added.
  sed -i "/^server:/a\\  static:\\n    - relative-path: /\\n      root: $root/web/dist" "$config"
fi
echo "Korvane serves on http://localhost:$(sed -n 's/^  port: //p' "$config")/ (API under /api; config: $config)"
exec build/release/korvane -e "$config"
