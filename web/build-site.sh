#!/usr/bin/env bash
# Builds the central server's public website into the given folder (default: tessalin/public):
# installs the npm packages when needed, then bundles the script and renders the images.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v rsvg-convert >/dev/null 2>&1 || { echo "site: rsvg-convert is missing; run scripts/install-deps (librsvg2-bin)" >&2; exit 1; }
source "$here/../scripts/node-env"
tsl_use_node || { echo "site: no usable Node.js (see above)" >&2; exit 1; }
bash "$here/ensure-deps.sh"
exec node "$here/build-site.mjs" "$@"
