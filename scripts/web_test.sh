#!/usr/bin/env bash
# Tests of the browser console: builds web/dist when needed, runs ESLint and
# the Vitest unit tests (web/src/__tests__), then the
# Playwright tests in Debian's headless chromium against build/debug/korvane
# (KORVANE_BIN to use another, KORVANE_DB_DIR for its schema and seed), the test MariaDB and the test sshd, whose
# settings come from the environment (scripts/mariadb.sh env, scripts/sshd.sh
# env). Screenshots and the server's log go to build/web-tests/.
# Extra arguments go to `playwright test` (for example a file name).
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KORVANE_TEST_MYSQL_PORT:?start scripts/mariadb.sh and eval its env first}"
: "${KORVANE_TEST_SSH_PORT:?start scripts/sshd.sh and eval its env first}"
scripts/web_build.sh
export KORVANE_WEB_TEST_OUT=${KORVANE_WEB_TEST_OUT:-$(pwd)/build/web-tests}
rm -rf "$KORVANE_WEB_TEST_OUT/screenshots"
cd web
# Lint and unit tests first: they take seconds and need no server.
npx --no-install eslint .
npx --no-install vitest run
exec timeout 20m npx --no-install playwright test "$@"
