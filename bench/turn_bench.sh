#!/usr/bin/env bash
# Relay load comparison with coturn's own load client (turnutils_uclient, client-to-client,
# M pairs x N messages of L bytes, no pause between messages), over UDP and over TCP:
# first coturn (the reference), then our relay alone (build/bench/turn_bench, built with
# -DKORVO_BENCH=ON). Prints loss, round-trip time and server CPU per relayed message for
# each, then our figures relative to coturn's.
#   bench/turn_bench.sh            M=50 N=4000 L=120 by default; TCP=0 skips the TCP runs
# The reference script is REF, by default turn-ref.sh in KORVO_BENCH_REF, which defaults to
# ../shared/bench-ref beside the repository (as for bench/compare.sh).
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
ref_dir="${KORVO_BENCH_REF:-$root/../shared/bench-ref}"
REF=$(realpath -m "${REF:-$ref_dir/turn-ref.sh}")
cd "$root"
BIN=${BIN:-build/bench/turn_bench}
M=${M:-50} N=${N:-4000} L=${L:-120}
S=benchsecret0123
export M N L
[ -x "$BIN" ] || { echo "missing $BIN: cmake -B build -DKORVO_BENCH=ON && ninja -C build turn_bench"; exit 1; }
[ -f "$REF" ] || { echo "missing the reference script $REF: set KORVO_BENCH_REF (its folder) or REF (the script)"; exit 1; }

cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
tck=$(getconf CLK_TCK)

# parse LABEL OUTPUT CPU_MS -> one line of key=value pairs
report() {
  local label=$1 out=$2 cpu_ms=$3 sent=$((M * N))
  local lost pct rtt
  lost=$(sed -n 's/.*Total lost packets \([0-9]*\) (\([0-9.]*\)%).*/\1/p' <<<"$out" | tail -1)
  pct=$(sed -n 's/.*Total lost packets \([0-9]*\) (\([0-9.]*\)%).*/\2/p' <<<"$out" | tail -1)
  rtt=$(sed -n 's/.*Average round trip delay \([0-9.]*\) ms.*/\1/p' <<<"$out" | tail -1)
  local us; us=$(awk -v c="$cpu_ms" -v n="$sent" 'BEGIN{printf "%.2f", c*1000/n}')
  # Per message that arrived: a server that drops messages also saves the work of relaying them.
  local usd; usd=$(awk -v c="$cpu_ms" -v n="$sent" -v l="${lost:-0}" 'BEGIN{printf "%.2f", (n>l)?c*1000/(n-l):0}')
  echo "$label lost=${lost:-?} loss_pct=${pct:-?} rtt_ms=${rtt:-?} server_cpu_ms=$cpu_ms server_cpu_us_per_msg=$us server_cpu_us_per_delivered=$usd"
}

# measure PID PORT FLAGS -> uclient output; CPU_MS set
measure() {
  local pid=$1 port=$2 flags=$3
  local u=$(( $(date +%s) + 43200 ))
  local p; p=$(printf '%s' "$u" | openssl dgst -sha1 -hmac "$S" -binary | base64)
  local c0; c0=$(cpu_ticks "$pid")
  OUT=$(timeout 180 turnutils_uclient $flags -y -c -m "$M" -n "$N" -l "$L" -z 0 -p "$port" -u "$u" -w "$p" 127.0.0.1 2>&1)
  local c1; c1=$(cpu_ticks "$pid")
  CPU_MS=$(( (c1 - c0) * 1000 / tck ))
}

# Waits until a UDP STUN Binding on the port is answered (at most about 5 s).
wait_ready() {
  for _ in $(seq 50); do
    timeout 1 turnutils_stunclient -p "$1" 127.0.0.1 >/dev/null 2>&1 && return 0
  done
  return 1
}

start_coturn() {
  turnserver -n --listening-port "$1" --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 --use-auth-secret \
    --static-auth-secret=$S --realm=quillcast --allow-loopback-peers --no-tls --no-dtls \
    --min-port 49160 --max-port 49400 --no-cli --log-file stdout --simple-log >/dev/null 2>&1 &
  PID=$!
  wait_ready "$1"
}

start_ours() {
  "$BIN" --port "$1" --secret "$S" --relay-min 49160 --relay-max 49400 >/dev/null 2>&1 &
  PID=$!
  wait_ready "$1"
}

results=()

echo "== UDP, coturn (reference script)"
ref_out=$(bash "$REF" coturn 2>&1)
echo "$ref_out" | tail -4
cpu=$(sed -n 's/.*server_cpu_ms=\([0-9]*\).*/\1/p' <<<"$ref_out")
results+=("$(report udp_coturn "$ref_out" "$cpu")")

echo "== UDP, korvo relay (reference script against its pid)"
start_ours 34790
ref_out=$(bash "$REF" pid "$PID" 34790 "$S" 2>&1)
kill "$PID"; wait "$PID" 2>/dev/null
echo "$ref_out" | tail -4
cpu=$(sed -n 's/.*server_cpu_ms=\([0-9]*\).*/\1/p' <<<"$ref_out")
results+=("$(report udp_korvo "$ref_out" "$cpu")")

if [ "${TCP:-1}" != 0 ]; then
  echo "== TCP, coturn"
  start_coturn 34781
  measure "$PID" 34781 -t
  kill "$PID"; wait "$PID" 2>/dev/null
  echo "$OUT" | tail -4
  results+=("$(report tcp_coturn "$OUT" "$CPU_MS")")

  echo "== TCP, korvo relay"
  start_ours 34791
  measure "$PID" 34791 -t
  kill "$PID"; wait "$PID" 2>/dev/null
  echo "$OUT" | tail -4
  results+=("$(report tcp_korvo "$OUT" "$CPU_MS")")
fi

echo "== summary (M=$M pairs, N=$N messages, L=$L bytes)"
printf '%s\n' "${results[@]}"
printf '%s\n' "${results[@]}" | awk '
  { split($0, f, " "); label=f[1]; for (i=2;i<=length(f);i++){ split(f[i],kv,"="); v[label,kv[1]]=kv[2] } labels[label]=1 }
  END {
    split("udp tcp", kinds, " ")
    for (k in kinds) {
      c=kinds[k]"_coturn"; o=kinds[k]"_korvo"
      if (!((c,"rtt_ms") in v) || !((o,"rtt_ms") in v)) continue
      cpu = (v[c,"server_cpu_us_per_msg"]>0) ? v[o,"server_cpu_us_per_msg"]/v[c,"server_cpu_us_per_msg"] : 0
      cpud = (v[c,"server_cpu_us_per_delivered"]>0) ? v[o,"server_cpu_us_per_delivered"]/v[c,"server_cpu_us_per_delivered"] : 0
      rtt = (v[c,"rtt_ms"]>0) ? v[o,"rtt_ms"]/v[c,"rtt_ms"] : 0
      printf "%s korvo/coturn: cpu_per_msg_ratio=%.2f cpu_per_delivered_ratio=%.2f rtt_ratio=%.2f loss_pct korvo=%s coturn=%s\n", kinds[k], cpu, cpud, rtt, v[o,"loss_pct"], v[c,"loss_pct"]
    }
  }'
