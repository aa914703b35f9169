#!/usr/bin/env bash
# Runs the libFuzzer targets (built with the "fuzz" preset: clang, ASan+UBSan).
#
#   bench/fuzz.sh [SECONDS] [TARGET...]   each target for SECONDS (default 600),
#                                         starting from its seed corpus; prints
#                                         executions per second, total
#                                         executions and coverage per target
#   bench/fuzz.sh --ci                    what the test command runs: every
#                                         target over its corpus and its kept
#                                         regression inputs, then 5 s each
#
# FUZZ_PARALLEL targets run at once (default: half the cores); the table is
# printed when all have ended.
# A crash's input lands in build/fuzz/artifacts/, with the run's whole log (for
# the stack) in build/fuzz/artifacts/TARGET.log; keep the input as a regression
# case in fuzz/regressions/TARGET/ once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=0
if [[ ${1:-} == --ci ]]; then ci=1; shift; seconds=5; else seconds=${1:-600}; shift || true; fi
jobs=${KORVANE_JOBS:-4}
# Targets run side by side, one core each (FUZZ_PARALLEL, default: half the cores).
parallel=${FUZZ_PARALLEL:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
# The fuzz targets and what they link, nothing else of the tree.
KORVANE_JOBS=$jobs scripts/build.sh fuzz "${targets[@]/#/fuzz_}" >&2
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
# One target: its table row goes to $rows/TARGET, a crash's log to $artifacts.
run_target() {
  local t=$1 bin=build/fuzz/fuzz/fuzz_$1 work log result=ok execs rate cov
  work=$(mktemp -d /tmp/korvane-fuzz-$t.XXXXXX)
  local seeds=(fuzz/corpus/"$t")
  [[ -d fuzz/regressions/$t ]] && seeds+=(fuzz/regressions/"$t")
  log=$work/log
  if ((ci)); then
    # Every kept input once: a regression shows at once.
    "$bin" -runs=0 -artifact_prefix="$artifacts/$t-" "${seeds[@]}" >"$log.replay" 2>&1 || result=crash
  fi
  if [[ $result == ok ]]; then
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" "$work" "${seeds[@]}" >"$log" 2>&1 || result=crash
  fi
  touch "$log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  {
    printf '%-20s %12s %14s %8s %s\n' "$t" "${rate:--}" "${execs:--}" "${cov:--}" "$result"
    if [[ $result != ok ]]; then
      grep -a -m20 -E 'ERROR|SUMMARY|runtime error|what\(\)|Test unit written' "$log.replay" "$log" 2>/dev/null || true
      cat "$log.replay" "$log" >"$artifacts/$t.log" 2>/dev/null || true
      echo "whole log: $artifacts/$t.log"
    fi
  } >"$rows/$t"
  rm -rf "$work"
}

rows=$(mktemp -d /tmp/korvane-fuzz-rows.XXXXXX)
trap 'rm -rf "$rows"' EXIT
running=0
for t in "${targets[@]}"; do
  if ((running >= parallel)); then wait -n || true; running=$((running - 1)); fi
  run_target "$t" &
  running=$((running + 1))
done
wait
printf '%-20s %12s %14s %8s %s\n' target exec/s executions cov result
passed=0 failed=0
for t in "${targets[@]}"; do
  cat "$rows/$t"
  if [[ $(head -1 "$rows/$t") == *" ok" ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
