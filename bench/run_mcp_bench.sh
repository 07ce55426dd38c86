#!/bin/sh
# Runs the end-to-end MCP benchmarks (bench/mcp_bench.mjs) against a release build and prints a
# Markdown table. The generated vaults are made once in a scratch folder and reused by later runs.
#
#   bench/run_mcp_bench.sh [build folder] [extra mcp_bench.mjs options...]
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
    echo "missing $build/$program; build it first: cmake --build $build --target tessalin gen_vault" >&2
    exit 1
  fi
done

for records in 5000 10000 100000; do
  vault="$work/vault-$records"
  if [ ! -d "$vault/records" ]; then
    echo "generating $vault ($records records)" >&2
    "$build/gen_vault" "$vault" --records "$records" >&2
  fi
done

if [ ! -d "$here/node_modules/@modelcontextprotocol/server-memory" ]; then
  (cd "$here" && "$here/../scripts/node-env" npm ci --no-audit --no-fund >&2)
fi

# The system's node when new enough, else the project's (scripts/node-env).
exec "$here/../scripts/node-env" node "$here/mcp_bench.mjs" --program "$build/tessalin" --work "$work/run" \
  --vault10k "$work/vault-10000" --vault100k "$work/vault-100000" \
  --vault-backup "$work/vault-5000" "$@"
