#!/usr/bin/env bash
# The central server on each account registry, side by side in one run: GET /api/records of a
# signed-in user (a token check against the registry on every request) at 32 concurrent clients
# with ab (one request per connection), once with the SQLite file in the data root and once with a
# PostgreSQL server on loopback that this script starts (initdb and pg_ctl in a scratch folder, as
# the postgres user when run as root, since initdb refuses root).
#
# Usage: bench/registry_http_bench.sh BUILD_DIR [REQUESTS]   (default 20000)
# Needs ab (apache2-utils), curl and PostgreSQL's server programs (Debian postgresql).
set -euo pipefail

build=${1:?usage: registry_http_bench.sh BUILD_DIR [REQUESTS]}
requests=${2:-20000}
program=$build/tessalin
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
for tool in ab curl; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "registry_http_bench: $tool is not installed" >&2; exit 1; }
done
[[ -x $pgbin/initdb ]] || { echo "registry_http_bench: PostgreSQL is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessalin-registry-bench.XXXXXX")
chmod 755 "$work"
pids=()
as_db() { if [[ $(id -u) == 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  as_db "$pgbin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pg"
[[ $(id -u) == 0 ]] && chown postgres "$work/pg"
pgport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
as_db "$pgbin/initdb" -D "$work/pg/data" -U tessalin --auth=trust --no-sync >/dev/null
as_db "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w start \
  -o "-c listen_addresses=127.0.0.1 -c port=$pgport -c unix_socket_directories=$work/pg -c fsync=off -c dynamic_shared_memory_type=mmap" >/dev/null
url="postgresql://tessalin@127.0.0.1:$pgport/postgres"

password='"bench password"'
run() {
  local name=$1; shift
  local root=$work/$name out=$work/start-$name
  printf '%s' "$password" | "$program" server-user bench --data-root "$root" "$@" --password-stdin >/dev/null
  "$program" server --data-root "$root" --port 0 "$@" >"$out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'TSL central API' "$out" 2>/dev/null && break; sleep 0.1; done
  local origin port cookie
  origin=$(sed -n 's/^TSL central API: //p' "$out")
  port=${origin##*:}
  cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    -d '{"username": "bench", "password": "bench password"}' "$origin/api/auth/login" |
    sed -n 's/^Set-Cookie: \([^;]*\).*/\1/p')
  for i in $(seq 20); do
    curl -s -o /dev/null -H 'Content-Type: application/json' -H "Cookie: $cookie" \
      -d "{\"title\": \"record $i\", \"body\": \"b\", \"source\": \"bench\"}" "$origin/api/records"
  done
  local line
  line=$(ab -q -n "$requests" -c 32 -H "Cookie: $cookie" "http://127.0.0.1:$port/api/records" 2>/dev/null |
    awk '/Requests per second/ {rps=$4} /Failed requests/ {failed=$3} /Non-2xx/ {bad=$3}
         /^  50%/ {p50=$2} /^  99%/ {p99=$2}
         END {printf "%s requests/s, p50 %s ms, p99 %s ms, failed %s, non-2xx %s", rps, p50, p99, failed, bad+0}')
  echo "$name: GET /api/records, 32 clients, $requests requests: $line"
}

run sqlite
run postgresql --registry "$url"
