#!/usr/bin/env bash
# Runs the browser tests against a built tessalin: the web interface's packages (playwright-core,
# axe-core) come from web/, the browser is the system's Chromium, the static files are those the
# build wrote into tessalin/static and tessalin/public. Screenshots go to the build folder.
# Usage: run.sh PATH-TO-TESSALIN BUILD-FOLDER [TEST FILES...] (default: every test file)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${1:?usage: run.sh PATH-TO-TESSALIN BUILD-FOLDER}
build=${2:?usage: run.sh PATH-TO-TESSALIN BUILD-FOLDER}
shift 2

fail() {
  echo "browser tests: $*" >&2
  exit 1
}

# Missing tools fail the run: a skipped browser run would look like a passing one.
[[ -x /usr/bin/chromium ]] || fail "chromium is not installed; run scripts/install-deps"
[[ -x $program ]] || fail "no tessalin program at $program; build it first"
[[ -f $root/tessalin/static/app.js ]] || fail "the web interface is not built; run make build (target web_static)"
[[ -f $root/tessalin/public/site.js ]] || fail "the central server's website is not built; run make build (target web_public)"
# The system's node when new enough, else the project's (scripts/node-env).
source "$root/scripts/node-env"
tsl_use_node || fail "no usable Node.js (see above)"
bash "$root/web/ensure-deps.sh"
# The agent beside the browser in the credential vault's tests is the official MCP client that the
# end-to-end tests install; the same lock and stamp as there keep the two runs from colliding.
e2e=$root/tests/e2e
exec 8<"$e2e/run.sh"
flock 8
e2e_digest=$(sha256sum "$e2e/package-lock.json" | cut -d' ' -f1)
if [[ ! -f $e2e/node_modules/.tessalin-lock-sha256 || $(cat "$e2e/node_modules/.tessalin-lock-sha256") != "$e2e_digest" ]]; then
  (cd "$e2e" && npm ci --no-audit --no-fund >&2) || fail "npm ci failed in tests/e2e"
  echo "$e2e_digest" >"$e2e/node_modules/.tessalin-lock-sha256"
fi
flock -u 8

work=$(mktemp -d "${TMPDIR:-/tmp}/tessalin-browser.XXXXXX")
host=
cleanup() {
  if [[ -n $host ]]; then
    kill "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export TSL_BROWSER_PROGRAM TSL_BROWSER_WORK TSL_BROWSER_SHOTS TSL_BROWSER_WEB TSL_BROWSER_E2E
TSL_BROWSER_PROGRAM=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
TSL_BROWSER_WORK=$work
TSL_BROWSER_SHOTS=$(cd "$build" && pwd)/browser-screenshots
TSL_BROWSER_WEB=$root/web
TSL_BROWSER_E2E=$e2e

cd "$here"
# One Chromium for the whole run; the test files connect to it (see support.mjs).
node browser-host.mjs >"$work/browser-endpoint" 2>"$work/browser-host.log" &
host=$!
for ((i = 0; i < 300; i++)); do
  [[ -s $work/browser-endpoint ]] && break
  kill -0 "$host" 2>/dev/null || fail "the browser did not start: $(cat "$work/browser-host.log")"
  sleep 0.1
done
[[ -s $work/browser-endpoint ]] || fail "the browser did not start within 30 seconds"
export TSL_BROWSER_ENDPOINT
TSL_BROWSER_ENDPOINT=$(head -n1 "$work/browser-endpoint")
files=("$@")
if ((${#files[@]} == 0)); then
  files=(units.test.mjs signin.test.mjs records.test.mjs review.test.mjs graph.test.mjs safety.test.mjs views.test.mjs
    panels_people.test.mjs panels_files.test.mjs panels_chat.test.mjs panels_secure.test.mjs panels_bots.test.mjs site_files.test.mjs site.test.mjs
    desktop.test.mjs remote_mode.test.mjs desktop_secure.test.mjs)
fi
# Two files at a time by default (TSL_BROWSER_JOBS changes it): each starts its own server and
# uses the shared browser, and a run waits on servers and timers as much as it computes.
node --test --test-concurrency="${TSL_BROWSER_JOBS:-2}" "${files[@]}"
