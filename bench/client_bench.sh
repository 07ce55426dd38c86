#!/usr/bin/env bash
# The desktop client host beside the central server it fronts: requests per second and the 50th
# and 99th percentile latency of a signed-in GET /api/records and GET /api/vault at 8 and 32
# concurrent clients, sent through `tessalin client` (its cookie handle; each proxied request opens
# a new connection to the server) and sent directly to `tessalin server` (the session cookie), over
# plain HTTP on 127.0.0.1; then the browser sign-in handoff's wall time without the person's click
# (login-start, the site's authorize call, the callback with its code exchange, the status poll
# that delivers the cookie).
#
# Usage: bench/client_bench.sh BUILD_DIR [ROUNDS] [RECORDS]
#   BUILD_DIR holds tessalin and gen_vault (configure with -DTSL_BUILD_BENCH=ON).
#   ROUNDS (default 3): each load figure is the median of this many runs, the two targets taking
#   turns. RECORDS (default 10000): the generated vault's size.
# Needs ab (apache2-utils), curl and python3. Everything runs on 127.0.0.1 in a scratch folder.
set -euo pipefail

build=${1:?usage: client_bench.sh BUILD_DIR [ROUNDS] [RECORDS]}
rounds=${2:-3}
records=${3:-10000}
program=$build/tessalin
generator=$build/gen_vault
for tool in ab curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "client_bench: $tool is not installed" >&2; exit 1; }
done
[[ -x $program && -x $generator ]] || { echo "client_bench: build tessalin and gen_vault first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessalin-client-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

password='bench password'

start() {
  local prefix=$1 out=$work/start-$RANDOM
  shift
  "$program" "$@" >"$out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 300); do
    if grep -q "^$prefix" "$out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  port=$(sed -n "s|^$prefix||p" "$out")
  [[ -n $port ]] || { echo "client_bench: $* did not start" >&2; exit 1; }
}

sign_in() {
  curl -s -o /dev/null -D - -H 'Content-Type: application/json' \
    --data "{\"username\": \"owner\", \"password\": \"$password\"}" \
    "http://127.0.0.1:$1/api/auth/login" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p'
}

ab_once() {
  local clients=$1 requests=$2 url=$3
  shift 3
  local report failed
  report=$(ab -q -n "$requests" -c "$clients" "$@" "$url" 2>&1)
  failed=$(awk '/^Failed requests:/ {print $3}' <<<"$report")
  if [[ $failed != 0 ]] || grep -q 'Non-2xx' <<<"$report"; then
    echo "client_bench: failures in a run against $url" >&2
    echo "$report" >&2
    exit 1
  fi
  awk '/^Requests per second:/ {rps=$4} $1=="50%" {p50=$2} $1=="99%" {p99=$2} END {print rps, p50, p99}' <<<"$report"
}

median() {
  local middle=$(((rounds + 1) / 2)) column figures=()
  for column in 1 2 3; do
    figures+=("$(printf '%s\n' "$@" | awk -v c="$column" '{print $c}' | sort -n | sed -n "${middle}p")")
  done
  printf '%8.0f %6s %6s\n' "${figures[0]}" "${figures[1]}" "${figures[2]}"
}

echo "== $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds per figure (median)"

vault=$work/vault
"$generator" "$vault" --records "$records" >/dev/null
"$program" --vault "$vault" create-account owner --password-stdin <<<"\"$password\"" >/dev/null
"$program" migrate-user --source "$vault" --data-root "$work/data" >/dev/null

start 'TSL central API: http://127.0.0.1:' server --data-root "$work/data" --port 0
server_port=$port
start 'TSL interface: http://127.0.0.1:' client --server "http://127.0.0.1:$server_port" --cache "$work/cache" --port 0
client_port=$port
server_cookie=$(sign_in "$server_port")
client_cookie=$(sign_in "$client_port")
[[ -n $server_cookie && -n $client_cookie ]] || { echo "client_bench: sign-in failed" >&2; exit 1; }
for path in /api/records /api/vault; do
  a=$(curl -s -H "Cookie: $client_cookie" "http://127.0.0.1:$client_port$path" | wc -c)
  b=$(curl -s -H "Cookie: $server_cookie" "http://127.0.0.1:$server_port$path" | wc -c)
  echo "GET $path answers $a bytes through the host and $b bytes directly, $records records"
done

printf '%-48s %8s %6s %6s\n' "target (clients)" "req/s" "p50 ms" "p99 ms"
for path in /api/records /api/vault; do
  requests=$([[ $path == /api/vault ]] && echo 200 || echo 4000)
  for clients in 8 32; do
    host_runs=() direct_runs=()
    for _ in $(seq "$rounds"); do
      host_runs+=("$(ab_once "$clients" "$requests" "http://127.0.0.1:$client_port$path" -C "$client_cookie")")
      direct_runs+=("$(ab_once "$clients" "$requests" "http://127.0.0.1:$server_port$path" -C "$server_cookie")")
    done
    printf '%-48s %s\n' "host   GET $path ($clients)" "$(median "${host_runs[@]}")"
    printf '%-48s %s\n' "direct GET $path ($clients)" "$(median "${direct_runs[@]}")"
  done
done

# The handoff without the click: every step a person does not do, timed end to end.
python3 - "$client_port" "$server_port" "$server_cookie" <<'PY'
import json, statistics, sys, time, urllib.parse, urllib.request
client, server, cookie = sys.argv[1], sys.argv[2], sys.argv[3]
class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
opener = urllib.request.build_opener(NoRedirect)
def call(url, body=None, headers=None):
    request = urllib.request.Request(url, data=None if body is None else json.dumps(body).encode(),
                                     headers=dict(headers or {}, **({'Content-Type': 'application/json'} if body is not None else {})))
    with opener.open(request, timeout=60) as answer:
        return answer.status, answer.headers, answer.read()
times = []
for _ in range(20):
    begin = time.perf_counter()
    status, headers, body = call(f'http://127.0.0.1:{client}/api/desktop/login-start', {})
    flow = headers['Set-Cookie'].split(';')[0]
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(json.loads(body)['url']).query))
    status, headers, body = call(f'http://127.0.0.1:{server}/api/auth/desktop/authorize', query,
                                 {'Cookie': cookie, 'Origin': f'http://127.0.0.1:{server}'})
    code = json.loads(body)
    call(f'http://127.0.0.1:{client}/auth/callback?' + urllib.parse.urlencode({'code': code['code'], 'state': code['state']}))
    status, headers, body = call(f'http://127.0.0.1:{client}/api/desktop/login-status', headers={'Cookie': flow})
    assert json.loads(body) == {'connected': True}
    times.append((time.perf_counter() - begin) * 1000)
times.sort()
print(f'sign-in handoff without the click: median {statistics.median(times):.1f} ms, worst {times[-1]:.1f} ms (20 runs)')
PY
