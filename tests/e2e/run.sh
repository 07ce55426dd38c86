#!/usr/bin/env bash
# Runs the end-to-end tests against a built tessalin: installs the MCP client packages from the
# lockfile when they are missing or the lockfile changed, makes a scratch folder with an empty
# vault, and runs the tests with node's own test runner.
# Usage: run.sh PATH-TO-TESSALIN PATH-TO-BROKER-HOST [TEST-FILE...]
# (without test files it runs the protocol, session, command-line and broker tests)
# (the broker host is the test program tests/secure/broker_e2e_host.cpp builds: it holds an unlocked
# credential vault with its broker, as the web server does)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=${1:?usage: run.sh PATH-TO-TESSALIN PATH-TO-BROKER-HOST}
broker_host=${2:?usage: run.sh PATH-TO-TESSALIN PATH-TO-BROKER-HOST}

fail() {
  echo "e2e: $*" >&2
  exit 1
}

# Missing tools fail the run: a skipped end-to-end run would look like a passing one.
# The system's node when new enough, else the project's (scripts/node-env).
source "$here/../../scripts/node-env"
tsl_use_node || fail "no usable Node.js (see above)"
[[ -x $program ]] || fail "no tessalin program at $program; build it first"
[[ -x $broker_host ]] || fail "no broker host at $broker_host; build the tsl_broker_host target first"

# Several build folders may run these tests at once; they share node_modules in the source tree.
exec 9<"$here/run.sh"
flock 9
lock_digest=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
stamp=$here/node_modules/.tessalin-lock-sha256
if [[ ! -f $stamp || $(cat "$stamp") != "$lock_digest" ]]; then
  echo "e2e: installing the test client packages (npm ci)" >&2
  (cd "$here" && npm ci --no-audit --no-fund >&2) || fail "npm ci failed in tests/e2e"
  echo "$lock_digest" >"$stamp"
fi
flock -u 9

work=$(mktemp -d "${TMPDIR:-/tmp}/tessalin-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/vault"
# The HTTPS rig's test authority (tests/support/https_rig.sh): node trusts it from the start, the
# program when a test gives it SSL_CERT_FILE.
bash "$here/../support/https_rig.sh" certs "$work/tls" || fail "could not make the test certificates"
export TSL_E2E_TLS=$work/tls NODE_EXTRA_CA_CERTS=$work/tls/ca.pem

export TSL_E2E_PROGRAM TSL_E2E_VAULT TSL_E2E_WORK TSL_E2E_BROKER_HOST
TSL_E2E_PROGRAM=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
TSL_E2E_VAULT=$work/vault
TSL_E2E_WORK=$work
TSL_E2E_BROKER_HOST=$(cd "$(dirname "$broker_host")" && pwd)/$(basename "$broker_host")

tests=("${@:3}")
if ((${#tests[@]} == 0)); then
  tests=(protocol.test.mjs mcp_session.test.mjs command_line.test.mjs broker.test.mjs)
fi

cd "$here"
node --test "${tests[@]}"
