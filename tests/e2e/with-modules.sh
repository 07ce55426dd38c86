#!/usr/bin/env bash
# Runs a command (node and its arguments) with the test packages of tests/e2e installed: `npm ci`
# first when the lockfile changed since the last install, under the same lock as run.sh, so that
# C++ tests that start node fakes (the fake screen service needs `ws`) share one node_modules.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/node-env"
tsl_use_node || { echo "with-modules: no usable Node.js" >&2; exit 1; }
exec 9<"$here/run.sh"
flock 9
lock_digest=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
stamp=$here/node_modules/.tessalin-lock-sha256
if [[ ! -f $stamp || $(cat "$stamp") != "$lock_digest" ]]; then
  echo "with-modules: installing the test packages (npm ci)" >&2
  (cd "$here" && npm ci --no-audit --no-fund >&2)
  echo "$lock_digest" >"$stamp"
fi
flock -u 9
exec 9<&-
exec "$@"
