#!/usr/bin/env bash
# Installs the web interface's npm packages from the lockfile when they are missing or the
# lockfile changed since the last install. Several build folders may call this at once; they
# share node_modules in this folder and take turns.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "web: $*" >&2
  exit 1
}

# The system's node when new enough, else the project's (scripts/node-env).
source "$here/../scripts/node-env"
tsl_use_node || fail "no usable Node.js (see above)"

exec 9<"$here/package-lock.json"
flock 9
digest=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
stamp=$here/node_modules/.tessalin-lock-sha256
if [[ ! -f $stamp || $(cat "$stamp") != "$digest" ]]; then
  echo "web: installing the front-end packages (npm ci)" >&2
  (cd "$here" && npm ci --no-audit --no-fund >&2) || fail "npm ci failed in web/"
  echo "$digest" >"$stamp"
fi
