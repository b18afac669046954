#!/usr/bin/env bash
# Requests per second of /api/v1/info over TLS keep-alive, and registrations and logins per
# second from 8 parallel clients against the bound Argon2 sets on this machine, for
# communities of several sizes. The bound is measured right before each row, under the same
# pin: one hash on every processor the script may use (nproc follows taskset), side by side.
#
# Usage: bench/http_bench.sh [build-dir] [seconds] [members ...]
#   members: community sizes to measure (default: 1000 10000). Each size gets a fresh data
#   folder: the owner registers through the API, the other members are written straight into
#   the stopped server's database (with the owner's password hash), registration is opened,
#   and the server is started again, so it begins with all of them in its snapshot.
# KORVO_SERVER=<binary> measures another server binary (say, a build of an older commit)
# with the same load tools.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
secs="${2:-10}"
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
for tool in wrk curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done

# A build folder that exists keeps its own settings (it may be a test build as well).
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_BENCH=ON -DKORVO_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 korvo-server argon2_time >/dev/null
server_bin="${KORVO_SERVER:-$build/korvo-server}"

cpus="$(nproc)"
echo "server: $server_bin"
echo "processors: $cpus   load: $(cut -d' ' -f1-3 /proc/loadavg)"
# Hashes per second of one hash on each processor at once, measured now.
measure_bound() { "$build/bench/argon2_time" 20 "$cpus"; }

data=""
pid=""
stop_server() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_server
  [ -z "$data" ] || rm -rf "$data"
}
trap cleanup EXIT

port=""
start_server() {
  NO_COLOR=1 "$server_bin" --data "$data" >>"$data/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    curl -sk "https://127.0.0.1:$port/" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not come up"; cat "$data/server.out"; exit 1
}

# CPU seconds the server has used so far (user + system).
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat"
}

# Runs wrk with 8 threads of one connection each; prints "<requests/s> <non-2xx> <server cpu s>".
run_wrk() {
  local script="$1" path="$2" out before after
  before="$(server_cpu)"
  # A long timeout, as in compare.sh: a slow reply on a busy machine counts as slow, not lost.
  out="$(wrk -t8 -c8 -d"${secs}s" --timeout 10s -s "$script" "https://127.0.0.1:$port$path")"
  after="$(server_cpu)"
  echo "$out" >&2
  local rps bad
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  bad="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  echo "$rps ${bad:-0} $(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", b - a }')"
}

summary=()
first=1
for members in "${sizes[@]}"; do
  data="$(mktemp -d)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  # The benchmark's own limits: the defaults allow a few logins per minute and address.
  cat >"$data/server.toml" <<TOML
port = $port
[media]
stun_enabled = false
[limits]
auth_per_min = 100000000.0
auth_burst = 100000000.0
[log]
level = "warn"
TOML
  start_server

  if [ "$first" = 1 ]; then
    first=0
    echo "== /api/v1/info, TLS keep-alive, 4 threads, 64 connections, ${secs}s"
    info_rps="$(wrk -t4 -c64 -d"${secs}s" "https://127.0.0.1:$port/api/v1/info" | tee /dev/stderr | awk '/Requests\/sec/ {print $2}')"
    summary+=("info requests/s:            $info_rps")
  fi

  code="$(tr -d '\n' <"$data/setup-code.txt")"
  curl -sk -X POST "https://127.0.0.1:$port/api/v1/auth/register" \
    -d "{\"username\":\"bench\",\"password\":\"benchmark-password\",\"invite\":\"$code\"}" >/dev/null
  stop_server

  sqlite3 "$data/quill.db" >/dev/null <<SQL
PRAGMA busy_timeout = 5000;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $members - 1)
INSERT INTO users (username, password_hash, created_at)
  SELECT 'member' || i, (SELECT password_hash FROM users WHERE username = 'bench'), 1 FROM n;
INSERT INTO user_roles (user_id, role_id)
  SELECT u.id, r.id FROM users u, roles r WHERE u.username LIKE 'member%' AND r.is_default = 1;
UPDATE settings SET value = json_set(value, '\$.registration_mode', 'open') WHERE key = 'server';
COMMIT;
SQL
  start_server

  cat >"$data/register.lua" <<'LUA'
-- Every request registers a new account: thread t sends r<t>-1, r<t>-2, ...
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
request = function()
  n = n + 1
  local body = '{"username":"r' .. tid .. '-' .. n .. '","password":"benchmark-password"}'
  return wrk.format("POST", nil, { ["Content-Type"] = "application/json" }, body)
end
LUA
  cat >"$data/login.lua" <<LUA
-- Every request is a login of another member: thread t starts at member t*97.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
request = function()
  n = n + 1
  local k = (tid * 97 + n) % ($members - 1) + 1
  local body = '{"username":"member' .. k .. '","password":"benchmark-password"}'
  return wrk.format("POST", nil, { ["Content-Type"] = "application/json" }, body)
end
LUA

  reg_bound="$(measure_bound)"
  echo "== $members members: registrations, 8 clients (one TLS keep-alive connection each), ${secs}s; bound just before: $reg_bound/s, load $(cut -d' ' -f1-3 /proc/loadavg)"
  read -r reg_rps reg_bad reg_cpu < <(run_wrk "$data/register.lua" /api/v1/auth/register)
  login_bound="$(measure_bound)"
  echo "== $members members: logins, 8 clients, ${secs}s; bound just before: $login_bound/s, load $(cut -d' ' -f1-3 /proc/loadavg)"
  read -r login_rps login_bad login_cpu < <(run_wrk "$data/login.lua" /api/v1/auth/login)
  stop_server

  ratio() { awk -v r="$1" -v b="$2" 'BEGIN { printf "%.0f %% of %.1f/s", 100 * r / b, b }'; }
  # Server CPU per request: the hash and everything else a request costs; what grows with
  # the member count shows here even on a machine too busy for the rates to mean much.
  per_request() { awk -v c="$1" -v r="$2" -v s="$secs" 'BEGIN { printf "%.1f ms", 1000 * c / (r * s) }'; }
  summary+=("$members members: registrations/s $reg_rps ($(ratio "$reg_rps" "$reg_bound"), the bound just before; $reg_bad refused, server CPU $(per_request "$reg_cpu" "$reg_rps") each)")
  summary+=("$members members: logins/s        $login_rps ($(ratio "$login_rps" "$login_bound"), the bound just before; $login_bad refused, server CPU $(per_request "$login_cpu" "$login_rps") each)")
  rm -rf "$data"
  data=""
done

echo
echo "bound: $cpus Argon2 hashes side by side; load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
for line in "${summary[@]}"; do echo "$line"; done
