#!/usr/bin/env bash
# Requests per second of /api/v1/info over TLS keep-alive, and logins per second against the
# bound Argon2 sets on this machine (one hash time x processor count).
# Usage: bench/http_bench.sh [build-dir] [seconds]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
secs="${2:-10}"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)"; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_BENCH=ON -DKORVO_TESTS=OFF >/dev/null
ninja -C "$build" -j4 korvo-server argon2_time >/dev/null

data="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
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

NO_COLOR=1 "$build/korvo-server" --data "$data" >"$data/server.out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 1 100); do
  curl -sk "https://127.0.0.1:$port/" >/dev/null 2>&1 && break
  sleep 0.1
done

cpus="$(nproc)"
echo "processors: $cpus"

echo "== /api/v1/info, TLS keep-alive, 4 threads, 64 connections, ${secs}s"
info_rps="$(wrk -t4 -c64 -d"${secs}s" "https://127.0.0.1:$port/api/v1/info" | tee /dev/stderr | awk '/Requests\/sec/ {print $2}')"

code="$(tr -d '\n' <"$data/setup-code.txt")"
curl -sk -X POST "https://127.0.0.1:$port/api/v1/auth/register" \
  -d "{\"username\":\"bench\",\"password\":\"benchmark-password\",\"invite\":\"$code\"}" >/dev/null

hash_ms="$("$build/bench/argon2_time" 10)"
bound="$(awk -v ms="$hash_ms" -v n="$cpus" 'BEGIN { printf "%.1f", n * 1000.0 / ms }')"
echo "== logins, TLS keep-alive, 4 threads, 32 connections, ${secs}s"
login_rps="$(wrk -t4 -c32 -d"${secs}s" -s "$root/bench/login.lua" "https://127.0.0.1:$port/api/v1/auth/login" | tee /dev/stderr | awk '/Requests\/sec/ {print $2}')"

echo
echo "info requests/s:        $info_rps"
echo "argon2 hash time:       $hash_ms ms"
echo "login bound (cpus/hash): $bound logins/s"
echo "logins/s measured:      $login_rps"
