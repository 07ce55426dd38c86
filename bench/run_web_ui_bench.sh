#!/bin/sh
# Runs the web interface benchmark (bench/web_ui_bench.mjs) against a release build and prints
# Markdown tables. Vaults are generated once in a scratch folder and reused by later runs.
#
#   bench/run_web_ui_bench.sh [build folder] [extra web_ui_bench.mjs options...]
#
# Environment: TSL_BENCH_WORK, the scratch folder (default: $TMPDIR or /tmp, then tessalin-bench).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
[ $# -gt 0 ] && shift
build=$(cd "$build" && pwd)
work=${TSL_BENCH_WORK:-"${TMPDIR:-/tmp}/tessalin-bench"}
mkdir -p "$work"

for program in tessalin gen_vault; do
  if [ ! -x "$build/$program" ]; then
    echo "missing $build/$program; build it first: cmake --build $build --target tessalin gen_vault web_static" >&2
    exit 1
  fi
done
bash "$here/../web/ensure-deps.sh"
# The system's node when new enough, else the project's (scripts/node-env).
exec "$here/../scripts/node-env" node "$here/web_ui_bench.mjs" --program "$build/tessalin" --gen "$build/gen_vault" --work "$work" "$@"
