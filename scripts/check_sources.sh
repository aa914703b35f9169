#!/usr/bin/env bash
# Checks that cmake/sources.cmake lists every source file under base/ and
# server/ (but server/main.cpp) and nothing that is not there. Prints each
# difference, then "sources: N passed, N failed"; exit status 1 on any.
set -euo pipefail
cd "$(dirname "$0")/.."

# The calls korvane_sources(FOLDER NAME...), continued on indented lines.
listed=$(awk '/^korvane_sources\(/ { on = 1 } on && /^(korvane_sources\(|  )/ {
    sub(/^korvane_sources\(/, ""); sub(/\)$/, ""); print }' cmake/sources.cmake |
  awk 'NF { if ($1 ~ /\//) { folder = $1; $1 = "" } for (i = 1; i <= NF; i++) if ($i != "") print folder "/" $i ".cpp" }' |
  sort)
present=$(find base server -name '*.cpp' ! -path server/main.cpp | sort)
missing=$(comm -13 <(echo "$listed") <(echo "$present"))
gone=$(comm -23 <(echo "$listed") <(echo "$present"))
failed=0
if [[ -n $missing ]]; then echo "not listed in cmake/sources.cmake:"; sed 's/^/  /' <<<"$missing"; failed=1; fi
if [[ -n $gone ]]; then echo "listed in cmake/sources.cmake but not there:"; sed 's/^/  /' <<<"$gone"; failed=1; fi
echo "sources: $((1 - failed)) passed, $failed failed"
((failed == 0))
