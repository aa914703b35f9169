#!/usr/bin/env bash
# Checks that the console reaches libssh's SFTP objects only through libssh's
# functions: every source that includes libssh/sftp.h (directly or through the
# project's headers) is compiled (syntax only, with the flags of the debug
# build) against a copy of libssh's headers in which the members of the SFTP
# handle structs (sftp_session, sftp_file, sftp_dir and the rest) are hidden;
# only the attribute and statvfs structs, which the API hands out to be read,
# keep theirs. A source that uses a hidden member fails to compile. Prints
# the compiler's errors, then "libssh: N passed, N failed"; the exit
# status is 1 when any source failed.
#
#   BUILD_DIR  the build whose compile_commands.json gives the flags
#              (build/debug; configured when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/debug}
[[ -f $build/compile_commands.json ]] || cmake --preset debug >/dev/null

work=$(mktemp -d /tmp/korvane-libssh-api.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/libssh"
cp /usr/include/libssh/*.h "$work/libssh/"
awk -v keep=" sftp_attributes_struct sftp_statvfs_struct " '
  /^struct [a-z_]+ *\{/ {
    if (index(keep, " " $2 " ") == 0) { hidden = 1; print "/* the members of " $2 " are hidden */"; next }
  }
  hidden { if ($0 ~ /^\};/) hidden = 0; next }
  { print }
' /usr/include/libssh/sftp.h >"$work/libssh/sftp.h"

# The headers that bring in libssh/sftp.h, to a fixed point, then the sources
# that include one of them.
pattern='libssh/sftp\.h'
headers=""
while :; do
  found=$(grep -rlE --include='*.hpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($pattern)[\">]" server base tests |
    sort -u | tr '\n' ' ')
  [[ $found == "$headers" ]] && break
  headers=$found
  pattern="libssh/sftp\\.h$(for h in $headers; do printf '|%s' "${h//./\\.}"; done)"
done
sources=$(grep -rlE --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($pattern)[\">]" server base tests | sort -u)

# compile_command FILE: "DIRECTORY<tab>COMMAND" of FILE in compile_commands.json
# (as CMake writes it: one member a line), the command's JSON escapes undone.
compile_command() {
  awk -v file="$1" '
    function value(line) {
      sub(/^[^:]*: "/, "", line); sub(/",?$/, "", line)
      gsub(/\\\\/, "\001", line); gsub(/\\"/, "\"", line); gsub(/\001/, "\\", line)
      return line
    }
    /^ *"directory":/ { dir = value($0) }
    /^ *"command":/ { cmd = value($0) }
    /^ *"file":/ { if (value($0) == file) { print dir "\t" cmd; exit } }
  ' "$build/compile_commands.json"
}

passed=0 failed=0
for src in $sources; do
  abs=$(realpath "$src")
  line=$(compile_command "$abs")
  if [[ -z $line ]]; then
    echo "no compile command for $src in $build"
    failed=$((failed + 1))
    continue
  fi
  dir=${line%%$'\t'*} command=${line#*$'\t'}
  # shellcheck disable=SC2086  # the command's words
  if (cd "$dir" && eval "${command/ -o / -fsyntax-only -I$work -o }") 2>"$work/err"; then
    passed=$((passed + 1))
  else
    echo "$src uses what libssh's API does not offer:"
    grep -E 'error' "$work/err" | head -20
    failed=$((failed + 1))
  fi
done
echo "libssh: $passed passed, $failed failed"
((failed == 0))
