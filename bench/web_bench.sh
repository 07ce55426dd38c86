#!/usr/bin/env bash
# The loopback web server under load, side by side with nginx on the same machine and in the same
# run: requests per second and the 50th and 99th percentile latency of GET /api/auth/status and a
# signed-in GET /api/record/<id> at 1 and 32 concurrent clients (ab, one request per connection),
# against nginx serving a small static file the same way; then GET /api/vault on a generated
# 10,000-record vault, unchanged (with the current version) and right after one record changed.
#
# Usage: bench/web_bench.sh BUILD_DIR [ROUNDS]
#   BUILD_DIR holds tessalin and gen_vault (configure with -DTSL_BUILD_BENCH=ON).
#   ROUNDS (default 3): each load figure is the median of this many runs.
# Needs ab (apache2-utils), nginx and curl. Everything runs on 127.0.0.1 in a scratch folder.
set -euo pipefail

build=${1:?usage: web_bench.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3}
program=$build/tessalin
generator=$build/gen_vault
for tool in ab nginx curl; do
  # nginx and curl are for this benchmark only: scripts/install-deps, which installs what the
  # build and the tests need, leaves them out.
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "web_bench: $tool is not installed (Debian packages: apache2-utils nginx curl)" >&2; exit 1; }
done
[[ -x $program && -x $generator ]] || { echo "web_bench: build tessalin and gen_vault first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessalin-web-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

password='"bench password"'

# Starts tessalin web on a vault; sets port and adds the pid.
start_web() {
  local vault=$1 out=$work/start-$RANDOM
  "$program" --vault "$vault" web --port 0 >"$out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q 'TSL interface' "$out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  port=$(sed -n 's/^TSL interface: http:\/\/127.0.0.1://p' "$out")
  [[ -n $port ]] || { echo "web_bench: tessalin web did not start" >&2; exit 1; }
}

sign_in() {
  curl -s -o /dev/null -D - -H 'Content-Type: application/json' \
    --data '{"username": "owner", "password": "bench password"}' \
    "http://127.0.0.1:$1/api/auth/login" | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p'
}

# ab once; prints "rps p50 p99".
ab_once() {
  local clients=$1 requests=$2 url=$3 cookie=${4:-}
  local report
  if [[ -n $cookie ]]; then
    report=$(ab -q -n "$requests" -c "$clients" -C "$cookie" "$url" 2>&1)
  else
    report=$(ab -q -n "$requests" -c "$clients" "$url" 2>&1)
  fi
  local failed
  failed=$(awk '/^Failed requests:/ {print $3}' <<<"$report")
  if [[ $failed != 0 ]] || grep -q 'Non-2xx' <<<"$report"; then
    echo "web_bench: failures in a run against $url" >&2
    echo "$report" >&2
    exit 1
  fi
  awk '/^Requests per second:/ {rps=$4} $1=="50%" {p50=$2} $1=="99%" {p99=$2} END {print rps, p50, p99}' <<<"$report"
}

# The median of the rounds for each of the three figures.
ab_median() {
  local runs=()
  for _ in $(seq "$rounds"); do runs+=("$(ab_once "$@")"); sleep 1; done
  local middle=$(((rounds + 1) / 2)) column figures=()
  for column in 1 2 3; do
    figures+=("$(printf '%s\n' "${runs[@]}" | awk -v c="$column" '{print $c}' | sort -n | sed -n "${middle}p")")
  done
  printf '%8.0f %6s %6s\n' "${figures[0]}" "${figures[1]}" "${figures[2]}"
}

echo "== load: $(nproc) cores, $rounds rounds per figure (median), one request per connection"

# A small vault with an owner and one record.
small=$work/small
mkdir -p "$small"
"$program" --vault "$small" create-account owner --password-stdin <<<"$password" >/dev/null
start_web "$small"
web_port=$port
cookie=$(sign_in "$web_port")
record=$(curl -s -H "Cookie: $cookie" -H 'Content-Type: application/json' \
  --data '{"title": "Bench", "body": "A short record for the benchmark.", "source": "bench:web"}' \
  "http://127.0.0.1:$web_port/api/records")
id=$(grep -o '"id": "[^"]*"' <<<"$record" | sed -n '1s/"id": "\(.*\)"/\1/p')
record_bytes=$(curl -s -H "Cookie: $cookie" "http://127.0.0.1:$web_port/api/record/$id" | wc -c)

# nginx serving a static file of the record answer's size; its workers run as another user.
mkdir -p "$work/nginx/html" "$work/nginx/logs"
chmod 755 "$work" "$work/nginx" "$work/nginx/html"
head -c "$record_bytes" /dev/zero | tr '\0' 'x' >"$work/nginx/html/small.txt"
nginx_port=$((web_port + 1))
while ss -ltn | grep -q ":$nginx_port "; do nginx_port=$((nginx_port + 1)); done
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
  }
}
EOF
nginx -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/small.txt" && break; sleep 0.1; done

printf '%-44s %8s %6s %6s\n' "target (clients)" "req/s" "p50 ms" "p99 ms"
for clients in 1 32; do
  requests=$((clients == 1 ? 5000 : 20000))
  printf '%-44s %s\n' "nginx static ${record_bytes} B ($clients)" \
    "$(ab_median "$clients" "$requests" "http://127.0.0.1:$nginx_port/small.txt")"
  printf '%-44s %s\n' "GET /api/auth/status ($clients)" \
    "$(ab_median "$clients" "$requests" "http://127.0.0.1:$web_port/api/auth/status")"
  printf '%-44s %s\n' "GET /api/record/<id> signed in ($clients)" \
    "$(ab_median "$clients" "$requests" "http://127.0.0.1:$web_port/api/record/$id" "$cookie")"
done

echo
echo "== GET /api/vault on 10,000 generated records"
big=$work/big
"$generator" "$big" --records 10000 >/dev/null
"$program" --vault "$big" create-account owner --password-stdin <<<"$password" >/dev/null
start_web "$big"
vault_port=$port
vault_cookie=$(sign_in "$vault_port")
vault_url="http://127.0.0.1:$vault_port/api/vault"
first=$(curl -s -o "$work/vault.json" -w '%{http_code} %{time_total}' -H "Cookie: $vault_cookie" "$vault_url")
if [[ ${first%% *} != 200 ]]; then
  echo "GET /api/vault answered ${first%% *}: $(head -c 200 "$work/vault.json")"
  exit 0
fi
echo "first build (cold cache): ${first#* } s, $(wc -c <"$work/vault.json") bytes"
version=$(grep -o '"version": "[0-9a-f]*"' "$work/vault.json" | tail -1 | sed 's/.*"\([0-9a-f]*\)"$/\1/')
printf 'unchanged, with ?version (ab, 1 client, 500 requests): %s\n' \
  "$(ab_once 1 500 "$vault_url?version=$version" "$vault_cookie" | awk '{printf "%s req/s, p50 %s ms, p99 %s ms", $1, $2, $3}')"

# After one change: edit one record through the API, then time the next full answer.
target=$(ls "$big/records" | sed -n 1p)
target=${target%.md}
times=()
for round in $(seq 10); do
  current=$(curl -s -H "Cookie: $vault_cookie" "http://127.0.0.1:$vault_port/api/record/$target")
  revision=$(grep -o '"revision": "[0-9a-f]*"' <<<"$current" | tail -1 | sed 's/.*"\([0-9a-f]*\)"$/\1/')
  title=$(grep -o '"title": "[^"]*"' <<<"$current" | sed -n '1s/"title": //p')
  curl -s -o /dev/null -X PUT -H "Cookie: $vault_cookie" -H 'Content-Type: application/json' \
    --data "{\"revision\": \"$revision\", \"title\": $title, \"body\": \"changed $round\"}" \
    "http://127.0.0.1:$vault_port/api/record/$target"
  times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "Cookie: $vault_cookie" "$vault_url?version=$version")")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{t[NR]=$1*1000} END {
  printf "after one change (10 edits, full answer each): p50 %.1f ms, max %.1f ms\n", t[int((NR+1)/2)], t[NR]}'
