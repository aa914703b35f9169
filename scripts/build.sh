#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh PRESET [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: build.sh PRESET [TARGET...]}
shift
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
if (($#)); then
  cmake --build --preset "$preset" -j"$jobs" --target "$@"
else
  cmake --build --preset "$preset" -j"$jobs"
fi
