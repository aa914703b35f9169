#!/usr/bin/env bash
# Runs every test: checks the include rules between the layers
# (scripts/check_layers.sh) and the list of sources (scripts/check_sources.sh),
# runs clang-tidy over the console's sources (scripts/check_tidy.sh),
# installs what is needed, starts a private MariaDB and a private sshd for the
# integration tests, builds and runs all tests in the
# debug build (and checks that its SFTP code uses libssh's API alone,
# scripts/check_libssh_api.sh) and (without the heavy cases) in the ASan+UBSan build, the
# concurrency tests under ThreadSanitizer, the fuzz targets, the Debian
# package's checks and the browser tests (scripts/web_test.sh), then stops
# the servers and removes the sshd's test account again, on every way out.
#
# At the end: each stage's time, and the line "tests: N passed, N failed"
# over every stage's tests. The exit status is non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

work=$(mktemp -d /tmp/korvane-test.XXXXXX)
chmod 755 "$work"
status=0 passed=0 failed=0
summary=()

# tally LOG STATUS: adds the test counts a stage printed to LOG (ctest's
# summary, the "NAME: N passed, N failed" line of the fuzz and package
# checks, Playwright's "N passed" / "N failed"); a failed stage that printed
# no failure counts as one.
tally() {
  local log=$1 rc=$2 p=0 f=0 line
  line=$(grep -aE '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [[ -n $line ]]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
    p=$(($(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line") - f))
  else
    line=$(grep -aE '^[a-z]+: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -1 || true)
    if [[ -n $line ]]; then
      p=$(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")
      f=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
    else
      p=$(grep -aE '^ +[0-9]+ passed' "$log" | tail -1 | awk '{print $1}' || true)
      f=$(grep -aE '^ +[0-9]+ failed' "$log" | tail -1 | awk '{print $1}' || true)
      p=${p:-0} f=${f:-0}
    fi
  fi
  if ((rc != 0 && f == 0)); then f=1; fi
  passed=$((passed + p)) failed=$((failed + f))
}

# stage NAME COMMAND...: runs the command with its output also kept for
# tally, and notes its time and result.
stage() {
  local name=$1; shift
  local start=$SECONDS rc=0 log="$work/stage.log"
  echo "=== $name"
  "$@" 2>&1 | tee "$log" || rc=$?
  tally "$log" "$rc"
  local took=$((SECONDS - start))
  summary+=("$(printf '  %-22s %3d:%02d  %s' "$name" $((took / 60)) $((took % 60)) "$( ((rc == 0)) && echo ok || echo FAILED)")")
  ((rc == 0)) || status=1
}

finish() {
  local rc=$?
  ((rc == 0)) || status=1
  scripts/mariadb.sh stop "$work/mariadb" >/dev/null 2>&1 || true
  if [[ -x scripts/sshd.sh ]]; then scripts/sshd.sh purge "$work/sshd" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
  echo "=== stage times (minutes:seconds)"
  printf '%s\n' "${summary[@]}"
  printf '  %-22s %3d:%02d\n' total $((SECONDS / 60)) $((SECONDS % 60))
  echo "tests: $passed passed, $failed failed"
  exit "$status"
}
trap finish EXIT

servers() {
  scripts/mariadb.sh start "$work/mariadb" >/dev/null || return
  if [[ -x scripts/sshd.sh ]]; then scripts/sshd.sh start "$work/sshd" >/dev/null || return; fi
}

jobs=$(nproc)
# The concurrency tests, built alone under ThreadSanitizer.
tsan_targets=$(cd tests && ls unit/*_concurrency_test.cpp integration/*_concurrency_test.cpp 2>/dev/null |
  sed -E 's#^unit/(.*)_test\.cpp#unit_\1#; s#^integration/(.*)_test\.cpp#it_\1#' | tr '\n' ' ')

stage layers scripts/check_layers.sh
stage sources scripts/check_sources.sh
stage install scripts/install.sh
((status == 0)) || exit 1
stage "private servers" servers
((status == 0)) || exit 1
eval "$(scripts/mariadb.sh env "$work/mariadb")"
if [[ -x scripts/sshd.sh ]]; then eval "$(scripts/sshd.sh env "$work/sshd")"; fi

# Heavy cases (label heavy) run once, in the debug build.
# Warnings in the console's own code are errors in the debug build.
stage "build debug" env KORVANE_WERROR=ON scripts/build.sh debug
stage "libssh api" scripts/check_libssh_api.sh
# clang-tidy over the console's own units, with the debug build's commands;
# units unchanged since an earlier run come from ~/.cache/korvane-tidy.
stage tidy scripts/check_tidy.sh
stage "test debug" ctest --preset debug -j"$jobs" --timeout 600
stage "build asan" scripts/build.sh asan
stage "test asan" ctest --preset asan -LE heavy -j"$jobs" --timeout 900
if [[ -n $tsan_targets ]]; then
  # shellcheck disable=SC2086
  stage "build tsan" scripts/build.sh tsan $tsan_targets
  stage "test tsan" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset tsan -L concurrency -j"$jobs" --timeout 900
fi
stage "fuzz (build, run)" bench/fuzz.sh --ci
stage "package" tests/package/package_test.sh
stage "browser" env KORVANE_BIN="$root/build/debug/korvane" scripts/web_test.sh
