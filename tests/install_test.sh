#!/usr/bin/env bash
# An installed tessalin finds its package folder in ../share/tessalin and its default vault beside
# that folder; the build-tree program finds both in the source tree.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/tessalin"
test -x "$prefix/share/tessalin/scripts/install-deps"

# The default vault of an installed program: the folder "vault" beside share/tessalin.
"$prefix/bin/tessalin" search >/dev/null
test -d "$prefix/share/vault/records"

# --help names the default vault, which for the build tree is vault/ at the top of the source tree.
"$build_dir/tessalin" --help | grep -q -- "--vault"
"$prefix/bin/tessalin" --help | grep -q "$prefix/share/vault"
echo "install test passed"
