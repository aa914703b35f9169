#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the console's own
# sources (the units under base/ and server/ and their headers there; not the
# tests, not other libraries' headers), with the compile commands of the debug
# build. Prints every finding, then "tidy: N passed, N failed" (one count per
# unit); the exit status is 1 when any unit has a finding.
#
# A unit found clean is remembered under ~/.cache/korvane-tidy by the hash of
# its preprocessed input (the unit with every header it includes, without
# line markers, so that a clone elsewhere finds the same keys), .clang-tidy
# and clang-tidy's version, so a later run checks only the units whose input
# changed. The units run TIDY_JOBS at a time (default: the
# number of cores).
#
#   scripts/check_tidy.sh             # after scripts/build.sh debug
#   TIDY_JOBS=2 scripts/check_tidy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
commands=$root/build/debug/compile_commands.json
tidy=clang-tidy-16
# The build compiles with GCC: the header GCC keeps to itself (backtrace.h)
# is found after clang's own, and the warnings stay GCC's (clang's
# -Wconversion also covers sign conversions, which GCC's does not in C++).
extra=(--extra-arg=-idirafter"$(gcc -print-file-name=include)" --extra-arg=-Wno-sign-conversion)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/korvane-tidy
jobs=${TIDY_JOBS:-$(nproc)}

# Units not checked, each with the reason (paths from the tree's root).
excluded=()

if [[ ! -f $commands ]]; then
  echo "tidy: $commands is missing: run scripts/build.sh debug first"
  echo "tidy: 0 passed, 1 failed"
  exit 1
fi
mkdir -p "$cache"
work=$(mktemp -d /tmp/korvane-tidy.XXXXXX)
trap 'rm -rf "$work"' EXIT

# What every key shares: the check list and the tool.
{ cat .clang-tidy; "$tidy" --version; echo "${extra[*]}"; } | sha256sum | cut -c1-64 >"$work/common"

# One line per unit: its path, then the command that preprocesses it as the
# build compiles it (without ccache, dependency files or an object file).
python3 - "$commands" "$root" "${excluded[@]}" >"$work/units" <<'EOF'
import json, shlex, sys
commands, root, excluded = sys.argv[1], sys.argv[2], set(sys.argv[3:])
for entry in json.load(open(commands)):
    path = entry["file"]
    rel = path[len(root) + 1:] if path.startswith(root + "/") else None
    if rel is None or not rel.startswith(("base/", "server/")) or rel in excluded:
        continue
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    if args[0].endswith("ccache"):
        args = args[1:]
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD"):
            pass
        else:
            out.append(a)
    print(rel + "\t" + entry["directory"] + "\t" + shlex.join(out + ["-E", "-P", "-o", "-"]))
EOF

# check_unit LINE: prints "clean REL", or "finding REL" with the findings in
# a file of $work/found (one per unit, so that parallel units do not mix).
check_unit() {
  local rel dir pre key
  IFS=$'\t' read -r rel dir pre <<<"$1"
  key=$({ cat "$work/common"; (cd "$dir" && eval "$pre") 2>&1; } | sha256sum | cut -c1-64)
  if [[ -f $cache/$key ]]; then
    echo "clean $rel"
    return
  fi
  local out rc=0 extra
  read -r -a extra <<<"$extra_args"
  out=$("$tidy" --quiet -p "$root/build/debug" --header-filter="^$root/(base|server)/" \
    --warnings-as-errors='*' "${extra[@]}" "$root/$rel" 2>&1) || rc=$?
  if ((rc == 0)); then
    touch "$cache/$key"
    echo "clean $rel"
  else
    printf '%s\n' "$out" | grep -vE '^[0-9]+ (warnings?|errors?) (generated|treated as errors)' \
      >"$work/found/${rel//\//_}" || true
    echo "finding $rel"
  fi
}
export -f check_unit
export work cache tidy root extra_args="${extra[*]}"

mkdir "$work/found"
tr '\n' '\0' <"$work/units" | xargs -0 -P "$jobs" -I{} bash -c 'check_unit "$1"' _ {} >"$work/results"
cat "$work"/found/* 2>/dev/null || true
passed=$(grep -c '^clean ' "$work/results" || true)
failed=$(grep -c '^finding ' "$work/results" || true)
if ((failed > 0)); then
  echo "units with findings:"
  grep '^finding ' "$work/results" | sed 's/^finding /  /'
fi
echo "tidy: $passed passed, $failed failed"
((failed == 0))
