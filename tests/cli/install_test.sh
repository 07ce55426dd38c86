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
test -x "$prefix/share/tessalin/scripts/check_codex_mcp"

# The default vault of an installed program: the folder "vault" beside share/tessalin.
"$prefix/bin/tessalin" search >/dev/null
test -d "$prefix/share/vault/records"

# Photos are rendered by the installed module in lib/tessalin, which only a photo operation loads.
test -f "$prefix/lib/tessalin/libtessalin_photos.so"
echo '{"title": "Ada", "body": "Ada", "source": "test", "kind": "person"}' >"$prefix/ada.json"
record=$("$prefix/bin/tessalin" --vault "$prefix/photos" ingest "$prefix/ada.json")
id=$(printf '%s\n' "$record" | sed -n 's/^  "id": "\(.*\)",$/\1/p')
revision=$(printf '%s\n' "$record" | sed -n 's/^  "revision": "\(.*\)"$/\1/p')
# An 8 x 8 red PNG made with libvips.
png=iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAACXBIWXMAAAPoAAAD6AG1e1JrAAAAEklEQVQImWP4
png=${png}z8CAFWEXHbQSACj/P8FTKqelAAAAAElFTkSuQmCC
arguments="{\"identifier\": \"$id\", \"revision\": \"$revision\", \"data_base64\": \"$png\"}"
call="{\"name\": \"photo_add\", \"arguments\": $arguments}"
printf '%s\n' '{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}' \
  '{"jsonrpc": "2.0", "method": "notifications/initialized"}' \
  "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"tools/call\", \"params\": $call}" |
  LD_DEBUG=files "$prefix/bin/tessalin" --vault "$prefix/photos" serve >"$prefix/serve.out" \
    2>"$prefix/serve.err"
grep -q '"id": 2, "result": {"content": .*image/png' "$prefix/serve.out"
# The dynamic loader's log names the module it mapped: the installed one, not the build tree's.
grep -q "file=$prefix/lib/tessalin/libtessalin_photos.so .*generating link map" "$prefix/serve.err"

# --help names the default vault, which for the build tree is vault/ at the top of the source tree.
"$build_dir/tessalin" --help | grep -q -- "--vault"
"$prefix/bin/tessalin" --help | grep -q "$prefix/share/vault"
echo "install test passed"
