#!/usr/bin/env bash
# Builds the Debian package (the release build's binary, stripped; the browser
# console when its sources are present) and prints the package's path. It
# shares build/release with scripts/run.sh and the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
if [[ -f web/package.json ]]; then scripts/web_build.sh >&2; fi
scripts/build.sh release korvane >&2
(cd build/release && cpack -G DEB >&2)
ls -1t build/release/korvane_*.deb | head -n1
