#!/usr/bin/env bash
# Builds the Debian package (release binary without tests, the browser
# console when its sources are present) and prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
if [[ -f web/package.json ]]; then scripts/web_build.sh >&2; fi
cmake --preset package >/dev/null
cmake --build --preset package -j"${KORVANE_JOBS:-$(nproc)}" >&2
(cd build/package && cpack -G DEB >&2)
ls -1t build/package/korvane_*.deb | head -n1
