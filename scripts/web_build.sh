#!/usr/bin/env bash
# Builds the browser console into web/dist: `npm ci` when the lock file
# changed since the last install, `npm run build` when any source changed
# since the last build. Nothing is done when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/../web"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

stamp() { # digest of the named files and directories
  find "$@" -type f ! -path '*/node_modules/*' -print0 2>/dev/null | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

deps=$(stamp package.json package-lock.json)
if [[ ! -d node_modules || "$(cat node_modules/.korvane-deps 2>/dev/null)" != "$deps" ]]; then
  npm ci --no-audit --no-fund
  echo "$deps" >node_modules/.korvane-deps
fi

sources=$(stamp package.json package-lock.json index.html vite.config.js build public src)
if [[ ! -f dist/index.html || "$(cat node_modules/.korvane-build 2>/dev/null)" != "$sources" ]]; then
  npm run build
  echo "$sources" >node_modules/.korvane-build
else
  echo "web/dist is up to date"
fi
