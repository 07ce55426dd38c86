#!/usr/bin/env bash
# The central server under load beside the local web server over the same vault: requests per
# second and the 50th and 99th percentile latency of a signed-in GET /api/records at 32 concurrent
# clients on `tessalin server` (the vault imported as a tenant with migrate-user, the session token
# as the "tsl_remote_session" cookie) and on `tessalin web` (its owner cookie), then central
# sign-ins per second at 1 and 8 clients (each one a 600,000-iteration PBKDF2 hash).
#
# Usage: bench/central_bench.sh BUILD_DIR [ROUNDS] [RECORDS]
#   BUILD_DIR holds tessalin and gen_vault (configure with -DTSL_BUILD_BENCH=ON).
#   ROUNDS (default 3): each load figure is the median of this many runs, the two servers taking
#   turns. RECORDS (default 1000): the generated vault's size.
# Needs ab (apache2-utils) and curl. Everything runs on 127.0.0.1 in a scratch folder.
set -euo pipefail

build=${1:?usage: central_bench.sh BUILD_DIR [ROUNDS] [RECORDS]}
rounds=${2:-3}
records=${3:-1000}
program=$build/tessalin
generator=$build/gen_vault
for tool in ab curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "central_bench: $tool is not installed" >&2; exit 1; }
done
[[ -x $program && -x $generator ]] || { echo "central_bench: build tessalin and gen_vault first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessalin-central-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

password='bench password'

# Starts a server whose start line begins with $1 followed by the port; sets port.
start() {
  local prefix=$1 out=$work/start-$RANDOM
  shift
  "$program" "$@" >"$out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q "^$prefix" "$out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  port=$(sed -n "s|^$prefix||p" "$out")
  [[ -n $port ]] || { echo "central_bench: $* did not start" >&2; exit 1; }
}

sign_in() {
  curl -s -o /dev/null -D - -H 'Content-Type: application/json' \
    --data "{\"username\": \"owner\", \"password\": \"$password\"}" \
    "http://127.0.0.1:$1/api/auth/login" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p'
}

# ab once; prints "rps p50 p99". Extra arguments go to ab before the URL.
ab_once() {
  local clients=$1 requests=$2 url=$3
  shift 3
  local report failed
  report=$(ab -q -n "$requests" -c "$clients" "$@" "$url" 2>&1)
  failed=$(awk '/^Failed requests:/ {print $3}' <<<"$report")
  if [[ $failed != 0 ]] || grep -q 'Non-2xx' <<<"$report"; then
    echo "central_bench: failures in a run against $url" >&2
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

# One vault of generated records with an owner, served locally and imported as a tenant.
vault=$work/vault
"$generator" "$vault" --records "$records" >/dev/null
"$program" --vault "$vault" create-account owner --password-stdin <<<"\"$password\"" >/dev/null
"$program" migrate-user --source "$vault" --data-root "$work/data" >/dev/null

start 'TSL interface: http://127.0.0.1:' --vault "$vault" web --port 0
web_port=$port
web_pid=${pids[-1]}
web_cookie=$(sign_in "$web_port")
start 'TSL central API: http://127.0.0.1:' server --data-root "$work/data" --port 0
central_port=$port
central_pid=${pids[-1]}
central_cookie=$(sign_in "$central_port")
[[ -n $web_cookie && -n $central_cookie ]] || { echo "central_bench: sign-in failed" >&2; exit 1; }
bytes_web=$(curl -s -H "Cookie: $web_cookie" "http://127.0.0.1:$web_port/api/records" | wc -c)
bytes_central=$(curl -s -H "Cookie: $central_cookie" "http://127.0.0.1:$central_port/api/records" | wc -c)
echo "GET /api/records answers $bytes_web bytes (local) and $bytes_central bytes (central), $records records"

# CPU time a process has used, in clock ticks: the figure a busy machine does not inflate.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

requests=20000
web_runs=() central_runs=() web_ticks=0 central_ticks=0
for _ in $(seq "$rounds"); do
  before=$(ticks "$web_pid")
  web_runs+=("$(ab_once 32 "$requests" "http://127.0.0.1:$web_port/api/records" -C "$web_cookie")")
  web_ticks=$((web_ticks + $(ticks "$web_pid") - before))
  sleep 1
  before=$(ticks "$central_pid")
  central_runs+=("$(ab_once 32 "$requests" "http://127.0.0.1:$central_port/api/records" -C "$central_cookie")")
  central_ticks=$((central_ticks + $(ticks "$central_pid") - before))
  sleep 1
done
printf '%-46s %8s %6s %6s\n' "target (clients)" "req/s" "p50 ms" "p99 ms"
web_line=$(median "${web_runs[@]}")
central_line=$(median "${central_runs[@]}")
printf '%-46s %s\n' "local web GET /api/records signed in (32)" "$web_line"
printf '%-46s %s\n' "central GET /api/records signed in (32)" "$central_line"
awk -v w="$(awk '{print $1}' <<<"$web_line")" -v c="$(awk '{print $1}' <<<"$central_line")" \
  'BEGIN {printf "central / local: %.0f %%\n", 100 * c / w}'
hz=$(getconf CLK_TCK)
awk -v w="$web_ticks" -v c="$central_ticks" -v n=$((rounds * requests)) -v hz="$hz" 'BEGIN {
  printf "server CPU per request: local %.3f ms, central %.3f ms\n", 1000 * w / hz / n, 1000 * c / hz / n}'

# Sign-ins last: each issues a session token, and at the tenant's hundredth the oldest session
# (the cookie above) is evicted.
printf '{"username": "owner", "password": "%s"}' "$password" >"$work/login.json"
for clients in 1 8; do
  count=$((clients == 1 ? 20 : 64))
  runs=()
  for _ in $(seq "$rounds"); do
    runs+=("$(ab_once "$clients" "$count" "http://127.0.0.1:$central_port/api/auth/login" \
      -p "$work/login.json" -T application/json)")
  done
  printf '%-46s %s\n' "central POST /api/auth/login ($clients)" "$(median "${runs[@]}")"
done
