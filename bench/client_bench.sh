#!/usr/bin/env bash
# The desktop client host beside the central server it fronts: requests per second and the 50th
# and 99th percentile latency of a signed-in GET /api/records and GET /api/vault at 1, 8 and 32
# concurrent clients, sent through `tessalin client` (its cookie handle; each proxied request opens
# a new connection to the server) and sent directly to `tessalin server` (the session cookie),
# over plain HTTP on 127.0.0.1 and through the HTTPS test rig (tests/support/https_rig.sh: a
# throw-away authority and stunnel4 terminating TLS in front of the server; the host then talks
# https:// to it, and the direct requests go through the same TLS); then the browser sign-in
# handoff's wall time without the person's click (login-start, the site's authorize call, the
# callback with its code exchange, the status poll that delivers the cookie), over plain HTTP.
#
# Usage: bench/client_bench.sh BUILD_DIR [ROUNDS] [RECORDS] [TRANSPORTS]
#   BUILD_DIR holds tessalin and gen_vault (configure with -DTSL_BUILD_BENCH=ON).
#   ROUNDS (default 3): each load figure is the median of this many runs, the two targets taking
#   turns. RECORDS (default 10000): the generated vault's size. TRANSPORTS (default "plain https"):
#   which of the two to measure.
# Needs ab (apache2-utils), curl, python3, openssl and stunnel4. Everything runs on 127.0.0.1 in a
# scratch folder.
set -euo pipefail

build=${1:?usage: client_bench.sh BUILD_DIR [ROUNDS] [RECORDS] [TRANSPORTS]}
rounds=${2:-3}
records=${3:-10000}
transports=${4:-plain https}
program=$build/tessalin
generator=$build/gen_vault
rig=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/support" && pwd)/https_rig.sh
for tool in ab curl python3 openssl stunnel4; do
  command -v "$tool" >/dev/null 2>&1 || { echo "client_bench: $tool is not installed" >&2; exit 1; }
done
[[ -x $program && -x $generator ]] || { echo "client_bench: build tessalin and gen_vault first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessalin-client-bench.XXXXXX")
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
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

# sign_in ORIGIN: the session cookie ("name=value") of a JSON sign-in there.
sign_in() {
  curl -s --cacert "$work/certs/ca.pem" -o /dev/null -D - -H 'Content-Type: application/json' \
    --data "{\"username\": \"owner\", \"password\": \"$password\"}" \
    "$1/api/auth/login" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p'
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# waits until something accepts connections on 127.0.0.1:PORT
wait_port() {
  for _ in $(seq 200); do
    if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "client_bench: nothing listens on port $1" >&2
  exit 1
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
bash "$rig" certs "$work/certs" >/dev/null
export SSL_CERT_FILE=$work/certs/ca.pem

# start_pair TRANSPORT: the server (behind stunnel for https) and a desktop host in front of it;
# sets server_origin, client_port, server_cookie and client_cookie.
start_pair() {
  local transport=$1
  if [[ $transport == https ]]; then
    local tls_port plain_port
    tls_port=$(free_port)
    plain_port=$(free_port)
    start 'TSL central API: https://127.0.0.1:' server --data-root "$work/data" --port "$plain_port" \
      --public-origin "https://127.0.0.1:$tls_port"
    bash "$rig" tunnel "$work/certs" "$tls_port" "$plain_port" >/dev/null 2>&1 &
    pids+=($!)
    wait_port "$tls_port"
    server_origin=https://127.0.0.1:$tls_port
  else
    start 'TSL central API: http://127.0.0.1:' server --data-root "$work/data" --port 0
    server_origin=http://127.0.0.1:$port
  fi
  start 'TSL interface: http://127.0.0.1:' client --server "$server_origin" --cache "$work/cache-$transport" --port 0
  client_port=$port
  server_cookie=$(sign_in "$server_origin")
  client_cookie=$(sign_in "http://127.0.0.1:$client_port")
  [[ -n $server_cookie && -n $client_cookie ]] || { echo "client_bench: sign-in failed ($transport)" >&2; exit 1; }
}

# The handoff without the click: every step a person does not do, timed end to end.
handoff_time() {
  python3 - "$1" "$2" "$3" <<'PY'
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
}

for transport in $transports; do
  start_pair "$transport"
  echo "-- $transport: the host in front of $server_origin, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for path in /api/records /api/vault; do
    a=$(curl -s -H "Cookie: $client_cookie" "http://127.0.0.1:$client_port$path" | wc -c)
    b=$(curl -s --cacert "$work/certs/ca.pem" -H "Cookie: $server_cookie" "$server_origin$path" | wc -c)
    echo "GET $path answers $a bytes through the host and $b bytes directly, $records records"
  done
  printf '%-48s %8s %6s %6s\n' "target (clients)" "req/s" "p50 ms" "p99 ms"
  for path in /api/records /api/vault; do
    for clients in 1 8 32; do
      # One client shows the host's added time alone, without the server's queue.
      requests=$([[ $path == /api/vault ]] && echo 100 || echo 1000)
      ((clients > 1)) || requests=$((requests / 5))
      host_runs=() direct_runs=()
      for _ in $(seq "$rounds"); do
        host_runs+=("$(ab_once "$clients" "$requests" "http://127.0.0.1:$client_port$path" -C "$client_cookie")")
        direct_runs+=("$(ab_once "$clients" "$requests" "$server_origin$path" -C "$server_cookie")")
      done
      printf '%-48s %s\n' "$transport host   GET $path ($clients)" "$(median "${host_runs[@]}")"
      printf '%-48s %s\n' "$transport direct GET $path ($clients)" "$(median "${direct_runs[@]}")"
    done
  done
  # The handoff over plain HTTP only: its steps are the same through TLS.
  if [[ $transport == plain ]]; then handoff_time "$client_port" "${server_origin##*:}" "$server_cookie"; fi
  stop_all
done

