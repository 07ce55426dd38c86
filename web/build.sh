#!/usr/bin/env bash
# Builds the web interface's static files into the given folder (default: tessalin/static):
# installs the npm packages when needed, then bundles, renders the icons and copies the fonts.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v rsvg-convert >/dev/null 2>&1 || { echo "web: rsvg-convert is missing; run scripts/install-deps (librsvg2-bin)" >&2; exit 1; }
source "$here/../scripts/node-env"
tsl_use_node || { echo "web: no usable Node.js (see above)" >&2; exit 1; }
bash "$here/ensure-deps.sh"
exec node "$here/build.mjs" "$@"
