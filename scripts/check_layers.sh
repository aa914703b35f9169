#!/usr/bin/env bash
# Checks the include rules between the layers (ARCHITECTURE.md): each rule
# names the files of one layer and the folders they must not include. Prints
# every include that breaks a rule, then "layers: N passed, N failed" (one
# count per rule); the exit status is 1 when any rule is broken.
#
#   apis            read the request, write the answer: no infrastructure
#   routers         register routes: no infrastructure
#   domain          entities, repository interfaces: no application, no infrastructure
#   infrastructure  MySQL, SSH, managed databases: no apis, application or routers
#   base            what no area owns: nothing of server/
set -euo pipefail
cd "$(dirname "$0")/.."

area='server/[a-z_]+'
rules=(
  "server/*/apis|$area/infrastructure/"
  "server/*/routers|$area/infrastructure/"
  "server/*/domain|$area/(application|infrastructure)/"
  "server/*/infrastructure|$area/(apis|application|routers)/"
  "base|server/"
)

passed=0 failed=0
for rule in "${rules[@]}"; do
  files=${rule%%|*} banned=${rule#*|}
  # shellcheck disable=SC2086  # the layer's folders are globs
  hits=$(grep -rnE --include='*.hpp' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$banned" $files || true)
  if [[ -n $hits ]]; then
    echo "layer rule broken: files under $files must not include $banned"
    sed 's/^/  /' <<<"$hits"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "layers: $passed passed, $failed failed"
((failed == 0))
