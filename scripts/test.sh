#!/usr/bin/env bash
# Runs every test: installs what is needed, builds the debug and the
# ASan+UBSan variants, starts a private MariaDB and a private sshd for the
# integration tests, runs all tests in both builds, the concurrency tests
# under ThreadSanitizer and the browser tests (scripts/web_test.sh), and
# stops the servers again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install.sh

work=$(mktemp -d /tmp/korvane-test.XXXXXX)
chmod 755 "$work"
cleanup() {
  scripts/mariadb.sh stop "$work/mariadb" || true
  if [[ -x scripts/sshd.sh ]]; then scripts/sshd.sh stop "$work/sshd" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

scripts/mariadb.sh start "$work/mariadb" >/dev/null
eval "$(scripts/mariadb.sh env "$work/mariadb")"
if [[ -x scripts/sshd.sh ]]; then
  scripts/sshd.sh start "$work/sshd" >/dev/null
  eval "$(scripts/sshd.sh env "$work/sshd")"
fi

jobs=$(nproc)
status=0
for preset in debug asan; do
  echo "=== build and test: $preset"
  scripts/build.sh "$preset"
  ctest --preset "$preset" -j"$jobs" --timeout 600 || status=1
done

echo "=== concurrency tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
tsan_targets=$(cd tests && ls unit/*_concurrency_test.cpp integration/*_concurrency_test.cpp 2>/dev/null |
  sed -E 's#^unit/(.*)_test\.cpp#unit_\1#; s#^integration/(.*)_test\.cpp#it_\1#' | tr '\n' ' ')
if [[ -n "$tsan_targets" ]]; then
  # shellcheck disable=SC2086
  cmake --build --preset tsan -j"$jobs" --target $tsan_targets
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -L concurrency -j"$jobs" --timeout 600 || status=1
fi
echo "=== fuzz targets over their corpora and kept regressions, then briefly"
bench/fuzz.sh --ci || status=1

echo "=== Debian package"
tests/package/package_test.sh || status=1
echo "=== browser tests (headless chromium, debug server)"
KORVANE_BIN="$root/build/debug/korvane" scripts/web_test.sh || status=1
exit $status
