#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh PRESET [TARGET...]
# KORVANE_WERROR=ON makes warnings in the console's own code errors (as the
# test command does); unset, it is off again.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: build.sh PRESET [TARGET...]}
shift
jobs=${KORVANE_JOBS:-$(nproc)}
# ccache (CMakeLists.txt uses it when installed): compile lines name paths
# relative to the source root and debug information maps the root to
# korvane/, so another clone of the project at another path shares the cache.
export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=1
cmake --preset "$preset" -DKORVANE_WERROR="${KORVANE_WERROR:-OFF}" >/dev/null
if (($#)); then
  cmake --build --preset "$preset" -j"$jobs" --target "$@"
else
  cmake --build --preset "$preset" -j"$jobs"
fi
