#!/usr/bin/env bash
# Installs the Debian packages the console, its tests and its benchmarks need.
# Idempotent and non-interactive.
set -euo pipefail
PACKAGES=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssh-dev libmariadb-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libssl-dev libgtest-dev libgmock-dev nlohmann-json3-dev
  mariadb-server mariadb-client openssh-server openssh-client
  cmake ninja-build pkg-config g++ ccache curl wrk procps iproute2 sshpass
  libhiredis-dev libsystemd-dev zlib1g-dev redis-server dpkg-dev lintian file libjemalloc-dev clang-16 libclang-rt-16-dev clang-tidy-16
  chromium chromium-driver fonts-wqy-microhei nginx
)
# The front end builds with Node 18 or later; Debian's own nodejs when none is present.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
