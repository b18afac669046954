#!/usr/bin/env bash
# The gateway's load figures side by side with the reference server (wsref, the limit of this
# machine), in one run: each row starts a fresh server (wsref first, then ours), measures it
# with wsload (server CPU and RSS read from /proc through --pid), stops it, and prints both
# figures with their ratio. Per-unit server CPU is the figure to compare: client and server
# share the machine.
#
# Our server announces every member's first sign-in (and last close) to every connection, N²/2
# frames for N distinct members; plain wsref announces nothing. So the rows of distinct members
# (the connect row of MEMBERS members and the storm) also run wsref with --presence 1, which
# sends one event to every connection at each sign-in and close, and print ours against both.
# The connect row of CONNS connections of MEMBERS members does not: wsref announces every
# connection, ours only a member's first, so its presence run would be far more work than ours.
#
#   bench/compare.sh [options]
#
# Parts (--only a,b,...; default: all but storm):
#   connect  sign-in CPU per connection and memory per idle TLS connection: MEMBERS distinct
#            members (wsref plain and with presence), then CONNS connections of MEMBERS members
#   fanout   one message.send (ours; wsref: its own bcast) to MEMBERS and to CONNS viewers:
#            CPU per delivery, time until the last viewer has it (p50)
#   backtoback  the fan-out to MEMBERS viewers with the rounds back to back (each post right
#            after the last viewer had the one before), so that a writer that held events back
#            after a write would show
#   postview one member posts every --post-interval ms on a fixed schedule, --post-viewers view:
#            latency at the viewers, p50 / p90 (bench/post_view_bench, the same client for both)
#   ping     closed loop over MEMBERS connections: CPU per reply
#   storm    STORM_MEMBERS distinct members sign in at once, 200 in flight, wsref plain and
#            with presence (slow on a server whose sign-in grows with N², so off by default:
#            --storm or --only storm)
#   send     persisted message.send per second, 100 viewers and 8 senders (bench/chat_bench),
#            on a fresh database and on one of --store-messages messages, each against the
#            bare SQLite insert of the same messages on that same database right afterwards
#   auth     registrations and logins per second from 8 parallel clients, at each member
#            count of --auth-members, against the Argon2 bound measured right before each
#            row (and again right after it): one hash on every processor this script may
#            use, side by side
#   search   p99 of a common word and of a two-letter prefix on the store benchmark's
#            database (bench/store_bench)
#
# Options:
#   --only LIST          parts to run (comma separated)
#   --storm              add the storm to the default parts
#   --side both|ref|refp|ours  which servers to measure (default both; ref is wsref plain and,
#                        on the rows of distinct members, with presence; refp only the latter)
#   --ref-presence 0|1   run wsref with --presence 1 beside plain on those rows (1)
#   --members N          distinct members of connect/fanout/ping (1000)
#   --conns N            connections of the large connect/fanout rows (10000)
#   --storm-members N    members of the storm (10000)   --storm-cap S  hard cap of a storm run (900)
#   --hold S (10)  --duration S (10)  --repeat M (50)  --settle S (10: lets presence drain)
#   --post-interval MS (10)  --post-viewers N (1)  --post-count N (1000: posts per run)
#   --auth-members LIST  (1000,10000)  --auth-secs S (10)
#   --store-messages N   messages of the store benchmark's database and of the send row's
#                        prefilled one (1000000)
#   --send-messages N    messages of the chat benchmark (2000)
#   --build DIR          build folder (default <repo>/build-compare): DIR/ours, DIR/ref
#   --no-build           use the binaries already in the build folder
#   --out DIR            results folder (default DIR/results-<time>): logs, *.kv, table.md
#   --report DIR         print the table of an earlier results folder and stop
#   --keep               keep the data folders of our server
#
# Environment: KORVO_BENCH_REF (source of wsref/wsload; default <repo>/../shared/bench-ref).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
ref_src="${KORVO_BENCH_REF:-$root/../shared/bench-ref}"
build="$root/build-compare"
only=""
storm=0
side="both"
ref_presence=1
members=1000
conns=10000
storm_members=10000
storm_cap=900
hold=10
duration=10
repeat=50
settle=10
post_interval=10
post_viewers=1
post_count=1000
auth_members="1000,10000"
auth_secs=10
store_messages=1000000
send_messages=2000
do_build=1
out=""
report=""
keep=0

die() { echo "compare.sh: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only="$2"; shift ;;
    --storm) storm=1 ;;
    --side) side="$2"; shift ;;
    --ref-presence) ref_presence="$2"; shift ;;
    --members) members="$2"; shift ;;
    --conns) conns="$2"; shift ;;
    --storm-members) storm_members="$2"; shift ;;
    --storm-cap) storm_cap="$2"; shift ;;
    --hold) hold="$2"; shift ;;
    --duration) duration="$2"; shift ;;
    --repeat) repeat="$2"; shift ;;
    --settle) settle="$2"; shift ;;
    --post-interval) post_interval="$2"; shift ;;
    --post-viewers) post_viewers="$2"; shift ;;
    --post-count) post_count="$2"; shift ;;
    --auth-members) auth_members="$2"; shift ;;
    --auth-secs) auth_secs="$2"; shift ;;
    --store-messages) store_messages="$2"; shift ;;
    --send-messages) send_messages="$2"; shift ;;
    --build) build="$2"; shift ;;
    --no-build) do_build=0 ;;
    --out) out="$2"; shift ;;
    --report) report="$2"; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (--help)" ;;
  esac
  shift
done
[ -n "$only" ] || { only="connect,fanout,backtoback,postview,ping,send,auth,search"; [ "$storm" = 1 ] && only="$only,storm"; }
case "$side" in both|ref|refp|ours) ;; *) die "--side is both, ref, refp or ours" ;; esac
case "$ref_presence" in 0|1) ;; *) die "--ref-presence is 0 or 1" ;; esac
want() { case ",$only," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
# refp (wsref announcing presence) belongs to the limit server's side
want_side() { [ "$side" = both ] || [ "$side" = "$1" ] || { [ "$1" = refp ] && [ "$side" = ref ]; }; }

# ------------------------------------------------------------------ results (key=value files)
# $out/ROW.SIDE.kv holds one line of key=value pairs; get ROW SIDE KEY prints the value.
get() {
  local f="$out/$1.$2.kv"
  [ -f "$f" ] || return 0
  tr ' ' '\n' <"$f" | sed -n "s/^$3=//p" | tail -1
}
put() { echo "$3" >"$out/$1.$2.kv"; }  # put ROW SIDE LINE

# fmt VALUE SCALE DIGITS [UNIT]: VALUE*SCALE with DIGITS decimals and the unit; "–" when
# missing or negative
fmt() { awk -v v="$1" -v s="$2" -v d="$3" -v u="${4:-}" 'BEGIN { if (v == "" || v + 0 < 0) print "–"; else printf "%.*f%s\n", d, v * s, u }'; }
has() { [ -f "$out/$1.ref.kv" ] || [ -f "$out/$1.refp.kv" ] || [ -f "$out/$1.ours.kv" ]; }
# ratio A B: A/B as "1.23×"; "–" when either is missing
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a + 0 < 0 || b + 0 <= 0) print "–"; else printf "%.2f×\n", a / b }'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 <= 0) print "–"; else printf "%.0f %%\n", 100 * a / b }'; }

print_table() {
  local md="$out/table.md" rows=()
  row() { rows+=("$1|$2|$3|$4"); }  # figure | reference | ours | ratio
  local a b m c
  [ -f "$out/params" ] && . "$out/params"
  m=$members c=$conns
  if has connect_m || has connect_c; then
    a=$(get connect_m ref srv_cpu_ms_per_conn) b=$(get connect_m ours srv_cpu_ms_per_conn)
    row "sign-in server CPU per connection, $m distinct members" "$(fmt "$a" 1 2 " ms")" "$(fmt "$b" 1 2 " ms")" "$(ratio "$b" "$a")"
    if [ -f "$out/connect_m.refp.kv" ]; then
      a=$(get connect_m refp srv_cpu_ms_per_conn)
      row "  the same, limit server announcing each sign-in to every connection (--presence 1)" \
        "$(fmt "$a" 1 2 " ms")" "$(fmt "$b" 1 2 " ms")" "$(ratio "$b" "$a")"
    fi
    a=$(get connect_c ref srv_cpu_ms_per_conn) b=$(get connect_c ours srv_cpu_ms_per_conn)
    row "the same, $c connections of $m members" "$(fmt "$a" 1 2 " ms")" "$(fmt "$b" 1 2 " ms")" "$(ratio "$b" "$a")"
    row "  sign-in time p99, $m members / $c connections" \
      "$(fmt "$(get connect_m ref conn_p99_ms)" 1 0) / $(fmt "$(get connect_c ref conn_p99_ms)" 1 0 " ms")" \
      "$(fmt "$(get connect_m ours conn_p99_ms)" 1 0) / $(fmt "$(get connect_c ours conn_p99_ms)" 1 0 " ms")" "–"
    a=$(get connect_m ref kib_per_conn) b=$(get connect_m ours kib_per_conn)
    row "memory per idle TLS connection, $m distinct members" "$(fmt "$a" 1 1 " KiB")" "$(fmt "$b" 1 1 " KiB")" "$(ratio "$b" "$a")"
    a=$(get connect_c ref kib_per_conn) b=$(get connect_c ours kib_per_conn)
    row "memory per idle TLS connection, $c connections" "$(fmt "$a" 1 1 " KiB")" "$(fmt "$b" 1 1 " KiB")" "$(ratio "$b" "$a")"
  fi
  if has fanout_m || has fanout_c; then
    a=$(get fanout_m ref srv_cpu_us_per_delivery) b=$(get fanout_m ours srv_cpu_us_per_delivery)
    row "fan-out to $m viewers: server CPU per delivery" "$(fmt "$a" 1 1 " µs")" "$(fmt "$b" 1 1 " µs")" "$(ratio "$b" "$a")"
    a=$(get fanout_c ref srv_cpu_us_per_delivery) b=$(get fanout_c ours srv_cpu_us_per_delivery)
    row "fan-out to $c viewers: server CPU per delivery" "$(fmt "$a" 1 1 " µs")" "$(fmt "$b" 1 1 " µs")" "$(ratio "$b" "$a")"
    a=$(get fanout_m ref all_p50_ms) b=$(get fanout_m ours all_p50_ms)
    row "fan-out to $m viewers: time to the last viewer, p50" "$(fmt "$a" 1 1 " ms")" "$(fmt "$b" 1 1 " ms")" "$(ratio "$b" "$a")"
    a=$(get fanout_c ref all_p50_ms) b=$(get fanout_c ours all_p50_ms)
    row "fan-out to $c viewers: time to the last viewer, p50" "$(fmt "$a" 1 1 " ms")" "$(fmt "$b" 1 1 " ms")" "$(ratio "$b" "$a")"
  fi
  if has fanout_b; then
    a=$(get fanout_b ref srv_cpu_us_per_delivery) b=$(get fanout_b ours srv_cpu_us_per_delivery)
    row "fan-out to $m viewers, rounds back to back: server CPU per delivery" "$(fmt "$a" 1 1 " µs")" "$(fmt "$b" 1 1 " µs")" "$(ratio "$b" "$a")"
    a=$(get fanout_b ref all_p50_ms) b=$(get fanout_b ours all_p50_ms)
    row "  the same: time to the last viewer, p50 / p99" "$(fmt "$a" 1 1) / $(fmt "$(get fanout_b ref all_p99_ms)" 1 1 " ms")" \
      "$(fmt "$b" 1 1) / $(fmt "$(get fanout_b ours all_p99_ms)" 1 1 " ms")" "$(ratio "$b" "$a")"
  fi
  if has postview; then
    a=$(get postview ref view_p50_ms) b=$(get postview ours view_p50_ms)
    row "one member posting every $(get postview ours interval_ms) ms, $(get postview ours viewers) viewer(s): latency at the viewers, p50 / p90" \
      "$(fmt "$a" 1 2) / $(fmt "$(get postview ref view_p90_ms)" 1 2 " ms")" \
      "$(fmt "$b" 1 2) / $(fmt "$(get postview ours view_p90_ms)" 1 2 " ms")" "$(ratio "$b" "$a")"
  fi
  if has ping; then
    a=$(get ping ref srv_cpu_us_per_reply) b=$(get ping ours srv_cpu_us_per_reply)
    row "ping, $m connections, closed loop: server CPU per reply" "$(fmt "$a" 1 1 " µs")" "$(fmt "$b" 1 1 " µs")" "$(ratio "$b" "$a")"
  fi
  local sm="" s
  for s in ref refp ours; do
    [ -f "$out/storm.$s.kv" ] && sm=$(get storm "$s" conns)
  done
  has storm && [ -z "$sm" ] && sm=$storm_members
  if [ -n "$sm" ]; then
    storm_cell() {  # storm_cell SIDE
      [ -f "$out/storm.$1.kv" ] || { echo "–"; return; }
      local ok n f lo ld hwm cpu rc
      ok=$(get storm "$1" ok) n=$(get storm "$1" conns) f=$(get storm "$1" failed)
      lo=$(get storm "$1" listen_overflows) ld=$(get storm "$1" listen_drops)
      hwm=$(get storm "$1" srv_hwm_kib) cpu=$(get storm "$1" srv_cpu_total_s) rc=$(get storm "$1" rc)
      printf '%s/%s ready, %s failed, accept-queue overflows %s (drops %s), peak RSS %s MiB, CPU %s s%s\n' \
        "${ok:-?}" "${n:-?}" "${f:-?}" "${lo:-?}" "${ld:-?}" "$(fmt "$hwm" 0.0009765625 0)" "$(fmt "$cpu" 1 1)" \
        "$([ "${rc:-0}" != 0 ] && echo ", stopped at the cap: $(get storm "$1" result) (rc $rc)")"
    }
    row "sign-in storm: $sm distinct members, 200 in flight" "$(storm_cell ref)" "$(storm_cell ours)" \
      "$(ratio "$(get storm ours srv_cpu_total_s)" "$(get storm ref srv_cpu_total_s)")"
    if [ -f "$out/storm.refp.kv" ]; then
      row "  the same, limit server announcing each sign-in and close to every connection (--presence 1)" \
        "$(storm_cell refp)" "CPU $(fmt "$(get storm ours srv_cpu_total_s)" 1 1) s (the row above)" \
        "$(ratio "$(get storm ours srv_cpu_total_s)" "$(get storm refp srv_cpu_total_s)")"
    fi
  fi
  if has send; then
    # results of an earlier version of this script: the bare insert of another database
    a=$(get store ours bare_insert_per_s) b=$(get send ours sends_per_s)
    row "message.send persisted per second, fresh database (limit: bare insert of the store benchmark's database: not like with like)" \
      "$(fmt "$a" 1 0 /s)" "$(fmt "$b" 1 0 /s)" "$(pct "$b" "$a")"
  fi
  local k p
  for k in send_fresh send_full; do
    if has "$k"; then
      a=$(get "$k" ours bare_insert_per_s) b=$(get "$k" ours sends_per_s) p=$(get "$k" ours prefill)
      [ "${p:-0}" = 0 ] && p="a fresh database" || p="$p messages stored"
      # The rate is not like with like: a send also fans out to the 100 viewers on the same
      # processors, while the bare insert has them to itself. The database thread's CPU per send
      # against the inserting thread's CPU per insert, on the same database, is.
      row "message.send persisted per second, 100 viewers, 8 senders, $p (limit: bare SQLite insert, same database; the send also fans out to 100 viewers)" \
        "$(fmt "$a" 1 0 /s)" "$(fmt "$b" 1 0 /s)" "$(pct "$b" "$a")"
      a=$(get "$k" ours bare_cpu_ms) b=$(get "$k" ours db_cpu_ms)
      row "  the same: database thread CPU per send (limit: bare insert CPU per message; like with like)" \
        "$(fmt "$a" 1 3 " ms")" "$(fmt "$b" 1 3 " ms")" "$(ratio "$b" "$a")"
      row "  the same: server CPU per send, all threads (fan-out included)" "–" "$(fmt "$(get "$k" ours srv_cpu_ms)" 1 3 " ms")" "–"
    fi
  done
  local n kind bound
  for n in ${auth_members//,/ }; do
    for kind in register login; do
      has "${kind}_$n" || continue
      b=$(get "${kind}_$n" ours ok_per_s) bound=$(get "${kind}_$n" ours bound_per_s)
      a=$(get "${kind}_$n" ours bound_after_per_s)
      row "$([ "$kind" = register ] && echo registrations || echo logins) per second, 8 clients, $n members (limit: $(get "${kind}_$n" ours processors) hashes side by side, just before; just after)" \
        "$(fmt "$bound" 1 1 /s)$([ -n "$a" ] && echo "; $(fmt "$a" 1 1 /s)")" "$(fmt "$b" 1 1 /s)" "$(pct "$b" "$bound")$([ -n "$a" ] && echo "; $(pct "$b" "$a")")"
    done
  done
  if has store && [ -n "$(get store ours search_common_p99_ms)" ]; then
    a=$(get store ours search_common_p99_ms) b=$(get store ours search_prefix2_p99_ms)
    row "search, $(get store ours messages) messages: p99 common word / 2-letter prefix" "–" \
      "$(fmt "$a" 1 1) / $(fmt "$b" 1 1 " ms")" "–"
  fi

  {
    echo "| figure | limit server | ours | ratio |"
    echo "|---|---|---|---|"
    local r
    for r in "${rows[@]}"; do echo "| ${r//|/ | } |"; done
  } >"$md"
  echo
  echo "== $(cat "$out/when" 2>/dev/null)"
  local r f1 f2 f3 f4
  for r in "${rows[@]}"; do
    IFS='|' read -r f1 f2 f3 f4 <<<"$r"
    printf '%-66s %-20s %-20s %s\n' "$f1" "$f2" "$f3" "$f4"
  done
  echo "(markdown: $md)"
}

if [ -n "$report" ]; then
  out="$report"
  [ -d "$out" ] || die "no results folder $out"
  print_table
  exit 0
fi

# ------------------------------------------------------------------ build
refb="$build/ref"
oursb="$build/ours"
[ -f "$ref_src/wsref.cpp" ] || die "no wsref.cpp in $ref_src (set KORVO_BENCH_REF)"
if [ "$do_build" = 1 ]; then
  echo "building the reference kit in $refb and ours (Release, KORVO_BENCH) in $oursb"
  cmake -S "$ref_src" -B "$refb" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || die "cmake of the reference kit failed"
  ninja -C "$refb" -j4 wsref wsload >/dev/null || die "build of the reference kit failed"
  cmake -S "$root" -B "$oursb" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_TESTS=OFF -DKORVO_BENCH=ON >/dev/null ||
    die "cmake of the server failed"
  ninja -C "$oursb" -j4 korvo-server bench_seed chat_bench store_bench argon2_time post_view_bench >/dev/null ||
    die "build of the server failed"
fi
WSREF="$refb/wsref"
WSLOAD="$refb/wsload"
SERVER="$oursb/korvo-server"
POSTVIEW="$oursb/bench/post_view_bench"
for b in "$WSREF" "$WSLOAD"; do [ -x "$b" ] || die "missing $b"; done
if want_side ours; then
  for b in "$SERVER" "$oursb/bench/bench_seed"; do [ -x "$b" ] || die "missing $b"; done
fi
if want postview; then [ -x "$POSTVIEW" ] || die "missing $POSTVIEW"; fi

[ -n "$out" ] || out="$build/results-$(date -u +%Y%m%d-%H%M%S)"
mkdir -p "$out" || die "cannot make $out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/korvo-compare-XXXXXX")"

# Both ends of every connection are on this machine: the descriptors of the servers and of
# wsload come from the hard limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null)$(git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' (with local changes)')"
  echo "processors: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
  echo "open-file limit: $(ulimit -n)"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/env.txt"
cat >"$out/params" <<EOF
members=$members
conns=$conns
storm_members=$storm_members
auth_members=$auth_members
EOF

# ------------------------------------------------------------------ process control
SRV=""
LOADPID=""
cleanup() {
  [ -n "$LOADPID" ] && kill "$LOADPID" 2>/dev/null
  if [ -n "$SRV" ]; then
    kill "$SRV" 2>/dev/null
    sleep 1
    kill -9 "$SRV" 2>/dev/null
    wait "$SRV" 2>/dev/null
  fi
  SRV=""
  if [ "$keep" = 1 ]; then echo "data folders kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
# The kernel's counters of connections that a full accept queue dropped (the whole machine).
listen_counter() {
  awk -v key="$1" '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == key) c = i; h = 1 } else print $c + 0 }' /proc/net/netstat
}

stop_srv() {
  [ -n "$SRV" ] || return 0
  kill "$SRV" 2>/dev/null
  local i=0
  while kill -0 "$SRV" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$SRV" 2>/dev/null
  wait "$SRV" 2>/dev/null
  SRV=""
  sleep 1  # let the closed connections' sockets go before the next run counts memory
}

# start_ref ROW [SIDE [WSREF-OPTIONS...]]: a fresh wsref on a free port (PORT, SRV); SIDE (ref)
# names its log
start_ref() {
  local row=$1 s=${2:-ref}
  shift $(( $# > 1 ? 2 : 1 ))
  local log="$out/$row.$s.server.log"
  PORT=$(free_port)
  "$WSREF" --port "$PORT" --max-time 3600 "$@" >"$log" 2>&1 &
  SRV=$!
  local i=0
  until grep -q listening "$log" 2>/dev/null; do
    sleep 0.1; i=$((i + 1))
    if [ $i -ge 100 ] || ! kill -0 "$SRV" 2>/dev/null; then
      echo "wsref did not start (see $log)"; stop_srv; return 1
    fi
  done
}

# seed N: a data folder template with N members and their tokens (made once per run)
declare -A CHANNEL
seed() {
  local n=$1 dir="$work/seed-$1"
  [ -d "$dir/data" ] && return 0
  mkdir -p "$dir"
  local t0=$SECONDS line
  line=$("$oursb/bench/bench_seed" --data "$dir/data" --members "$n" --tokens "$dir/tokens.txt" | tail -1) ||
    { echo "seeding $n members failed"; return 1; }
  CHANNEL[$n]=$(echo "$line" | tr ' ' '\n' | sed -n 's/^channel=//p')
  echo "  seeded $n members in $((SECONDS - t0)) s (channel ${CHANNEL[$n]})"
}

# start_ours ROW MEMBERS MAXCONN: a fresh copy of the seeded folder and a server on a free port
start_ours() {
  local row=$1 n=$2 maxc=$3 data="$work/run-$1"
  seed "$n" || return 1
  rm -rf "$data"
  cp -a "$work/seed-$n/data" "$data"
  TOKENS="$work/seed-$n/tokens.txt"
  PORT=$(free_port)
  # Limits raised so that they do not cap the figures; loopback is exempt from the per-address
  # limit. Logging at warn: no line per sign-in.
  cat >"$data/server.toml" <<EOF
bind = "127.0.0.1"
port = $PORT

[media]
stun_enabled = false

[limits]
max_connections = $((maxc + 1000))
ops_per_sec = 1000000.0
ops_burst = 1000000.0
messages_per_sec = 1000000.0
messages_burst = 1000000.0
auth_per_min = 100000000.0
auth_burst = 100000000.0

[log]
level = "warn"
EOF
  NO_COLOR=1 "$SERVER" --data "$data" >"$out/$row.ours.server.log" 2>&1 &
  SRV=$!
  local i=0
  until curl -sk -o /dev/null "https://127.0.0.1:$PORT/api/v1/info" 2>/dev/null; do
    sleep 0.2; i=$((i + 1))
    if [ $i -ge 300 ] || ! kill -0 "$SRV" 2>/dev/null; then
      echo "our server did not start (see $out/$row.ours.server.log)"; stop_srv; return 1
    fi
  done
}

# load ROW SIDE CAP WSLOAD-OPTIONS...: one wsload run against SRV, bounded by CAP seconds;
# its key=value line plus the accept-queue counters, the server's whole CPU over the run, its
# peak RSS and the exit code go to ROW.SIDE.kv
load() {
  local row=$1 s=$2 cap=$3; shift 3
  local log="$out/$row.$s.txt" lo0 ld0 c0 c1 rc line hz
  hz=$(getconf CLK_TCK)
  echo "+ wsload $*" >"$log"
  lo0=$(listen_counter ListenOverflows) ld0=$(listen_counter ListenDrops) c0=$(cpu_ticks "$SRV")
  # wsload's own bound comes first, so that it still prints its line when it is hit
  timeout -k 5 "$((cap + 15))" "$WSLOAD" --port "$PORT" --pid "$SRV" --label "$row.$s" --max-time "$cap" "$@" >>"$log" 2>&1 &
  LOADPID=$!
  wait "$LOADPID"
  rc=$?
  LOADPID=""
  c1=$(cpu_ticks "$SRV")
  line=$(grep '^scenario=' "$log" | tail -1)
  [ -n "$line" ] || line="scenario=none result=failed"
  line="$line listen_overflows=$(($(listen_counter ListenOverflows) - lo0)) listen_drops=$(($(listen_counter ListenDrops) - ld0))"
  line="$line srv_cpu_total_s=$(awk -v a="${c0:-0}" -v b="${c1:-0}" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')"
  line="$line srv_hwm_kib=$(hwm_kib "$SRV") rc=$rc"
  put "$row" "$s" "$line"
  sed -n '/^==/,$p' "$log" | grep -v '^scenario=' | sed "s/^/  [$s] /"
  kill -0 "$SRV" 2>/dev/null || echo "  [$s] the server is gone (see $out/$row.$s.server.log)"
}

# side_by_side ROW MEMBERS MAXCONN CAP WSLOAD-OPTIONS...: the same load on wsref, then ours.
# In the options, @TOKENS@ stands for our tokens file and @CHANNEL@ for the viewed channel;
# the reference server's own fan-out trigger is used when ours posts a message. With
# ANNOUNCE=1 (a row whose connections are all distinct members, where ours announces every
# sign-in) wsref runs a second time with --presence 1, as side refp, so that ours can be set
# against a limit that pays for the same announcements.
side_by_side() {
  local row=$1 n=$2 maxc=$3 cap=$4; shift 4
  local refp=0
  [ "${ANNOUNCE:-0}" = 1 ] && [ "$ref_presence" = 1 ] && want_side refp && refp=1
  echo "-- $row: $*"
  if want_side ref || [ $refp = 1 ]; then
    local args=() skip=0 a
    for a in "$@"; do
      if [ $skip -gt 0 ]; then skip=$((skip - 1)); continue; fi
      case "$a" in
        --tokens|--trigger|--event) skip=1 ;;
        *) args+=("$a") ;;
      esac
    done
    if want_side ref; then
      start_ref "$row" && { load "$row" ref "$cap" "${args[@]}"; stop_srv; }
    fi
    if [ $refp = 1 ]; then
      start_ref "$row" refp --presence 1 && { load "$row" refp "$cap" "${args[@]}"; stop_srv; }
    fi
  fi
  if want_side ours; then
    if start_ours "$row" "$n" "$maxc"; then
      local args=() a
      for a in "$@"; do
        a=${a//@TOKENS@/$TOKENS}
        args+=("${a//@CHANNEL@/${CHANNEL[$n]}}")
      done
      load "$row" ours "$cap" "${args[@]}"
      stop_srv
    fi
  fi
}

date -u '+%Y-%m-%d %H:%M UTC' >"$out/when"
srcs=$(( conns > 5000 ? 4 : 1 ))

# ------------------------------------------------------------------ the parts
if want connect; then
  ANNOUNCE=1 side_by_side connect_m "$members" "$members" $((120 + members / 20 + hold)) \
    --scenario connect --conns "$members" --tokens @TOKENS@ --hold "$hold"
  side_by_side connect_c "$members" "$conns" $((180 + conns / 20 + hold)) \
    --scenario connect --conns "$conns" --src-count "$srcs" --tokens @TOKENS@ --hold "$hold"
fi

if want fanout; then
  # Ours posts a real message into the channel everyone views; the posts rotate over ten
  # senders with a gap, so the rounds stay apart.
  trig='{"op":"message.send","d":{"channel_id":@CHANNEL@,"content":"x"}}'
  side_by_side fanout_m "$members" "$members" $((180 + members / 20 + settle + repeat * 2)) \
    --scenario fanout --conns "$members" --tokens @TOKENS@ --settle "$settle" --repeat "$repeat" \
    --trigger "$trig" --event message.created --trigger-conns 10 --gap-ms 100
  side_by_side fanout_c "$members" "$conns" $((240 + conns / 20 + settle + repeat * 3)) \
    --scenario fanout --conns "$conns" --src-count "$srcs" --tokens @TOKENS@ --settle "$settle" --repeat "$repeat" \
    --trigger "$trig" --event message.created --trigger-conns 10 --gap-ms 100
fi

if want backtoback; then
  # Each round's post goes out as soon as the last viewer has the one before: every viewer's
  # writer has just written when the next event comes.
  trig='{"op":"message.send","d":{"channel_id":@CHANNEL@,"content":"x"}}'
  side_by_side fanout_b "$members" "$members" $((180 + members / 20 + settle + repeat * 2)) \
    --scenario fanout --conns "$members" --tokens @TOKENS@ --settle "$settle" --repeat "$repeat" \
    --trigger "$trig" --event message.created --trigger-conns 10 --gap-ms 0
fi

if want postview; then
  # The same client against both servers: wsref broadcasts its bcast's payload as event "x",
  # ours posts a real message into the channel everyone views.
  postview_run() {  # postview_run SIDE POST_VIEW-OPTIONS...
    local s=$1 log="$out/postview.$1.txt" rc line c0 c1; shift
    echo "+ post_view_bench $*" >"$log"
    c0=$(cpu_ticks "$SRV")
    timeout -k 5 $((60 + post_count * post_interval / 1000 * 2)) "$POSTVIEW" --port "$PORT" --label "postview.$s" \
      --viewers "$post_viewers" --interval-ms "$post_interval" --count "$post_count" "$@" >>"$log" 2>&1
    rc=$?
    c1=$(cpu_ticks "$SRV")
    line=$(grep '^scenario=' "$log" | tail -1)
    [ -n "$line" ] || line="scenario=none result=failed"
    put postview "$s" "$line srv_cpu_total_s=$(awk -v a="${c0:-0}" -v b="${c1:-0}" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz }') rc=$rc"
    grep -v '^scenario=\|^+ ' "$log" | sed "s/^/  [$s] /"
  }
  echo "-- postview: one member posting every $post_interval ms, $post_viewers viewer(s)"
  if want_side ref && start_ref postview; then
    postview_run ref
    stop_srv
  fi
  if want_side ours && start_ours postview "$members" "$members"; then
    postview_run ours --tokens "$TOKENS" --event message.created --seq-at /d/message/content \
      --trigger "{\"op\":\"message.send\",\"d\":{\"channel_id\":${CHANNEL[$members]},\"content\":\"@SEQ@\"}}"
    stop_srv
  fi
fi

if want ping; then
  side_by_side ping "$members" "$members" $((120 + members / 20 + settle + duration)) \
    --scenario ping --conns "$members" --tokens @TOKENS@ --settle "$settle" --duration "$duration"
fi

if want storm; then
  # Every member distinct: each first connection announces its presence to every connection.
  # The connect timeout is long so that a slow sign-in counts as slow, not as failed; the
  # hold lets the last announcements drain into the CPU total.
  ANNOUNCE=1 side_by_side storm "$storm_members" "$storm_members" "$storm_cap" \
    --scenario connect --conns "$storm_members" --src-count "$(( storm_members > 5000 ? 4 : 1 ))" \
    --tokens @TOKENS@ --concurrency 200 --connect-timeout "$storm_cap" --hold 5
fi

if want search; then
  if want_side ours; then
    echo "-- store: bench/store_bench --messages $store_messages"
    timeout -k 5 3600 "$oursb/bench/store_bench" --messages "$store_messages" >"$out/store.ours.txt" 2>&1
    rc=$?
    # p99 of a line "LABEL ... p99 X ms ..."; the rate of "LABEL ... X messages/s"
    p99_of() { awk -v l="$1" 'index($0, l) == 1 { for (i = 1; i < NF; i++) if ($i == "p99") { print $(i + 1); exit } }' "$out/store.ours.txt"; }
    rate_of() { awk -v l="$1" 'index($0, l) == 1 { for (i = 2; i <= NF; i++) if ($i == "messages/s") { print $(i - 1); exit } }' "$out/store.ours.txt"; }
    put store ours "messages=$store_messages bare_insert_per_s=$(rate_of 'bare SQLite insert') search_common_p99_ms=$(p99_of 'search, one very common word') search_prefix2_p99_ms=$(p99_of 'search, short prefix of 2 letters') rc=$rc"
    grep -E '^(bare SQLite insert|search, one very common word|search, short prefix)' "$out/store.ours.txt" | sed 's/^/  /'
  fi
fi

if want send && want_side ours; then
  # The same sends on a fresh database and on one of --store-messages messages; each is
  # measured against the bare insert of the same messages on its own database.
  for k in send_fresh send_full; do
    prefill=0
    [ "$k" = send_full ] && prefill=$store_messages
    echo "-- $k: bench/chat_bench --members 100 --senders 8 --messages $send_messages --prefill $prefill (load $(cut -d' ' -f1-3 /proc/loadavg))"
    timeout -k 5 1800 "$oursb/bench/chat_bench" --members 100 --senders 8 --messages "$send_messages" --prefill "$prefill" \
      >"$out/$k.ours.txt" 2>&1
    rc=$?
    # the number before "/s" on the line that holds LABEL
    rate_of() { awk -v l="$1" 'index($0, l) { for (i = 1; i <= NF; i++) if ($i == "/s") { print $(i - 1); exit } }' "$out/$k.ours.txt"; }
    # the number before "ms" on the line that holds LABEL
    ms_of() { awk -v l="$1" 'index($0, l) { for (i = 2; i <= NF; i++) if ($i == "ms") { print $(i - 1); exit } }' "$out/$k.ours.txt"; }
    put "$k" ours "prefill=$prefill sends_per_s=$(rate_of 'persisted message.send') bare_insert_per_s=$(rate_of 'bare SQLite insert, same database') srv_cpu_ms=$(ms_of 'server CPU per send') db_cpu_ms=$(ms_of 'database thread CPU per send') bare_cpu_ms=$(ms_of 'bare insert CPU per message') rc=$rc"
    grep -E 'persisted|viewers have|round trip|CPU per send|bare SQLite|/ bare' "$out/$k.ours.txt" | sed 's/^/  /'
  done
fi

if want auth && want_side ours; then
  command -v wrk >/dev/null || echo "-- auth: wrk is missing (scripts/install-deps.sh)"
  if command -v wrk >/dev/null; then
    # The bound of each row is measured right before it, under the same pin: one hash on
    # every processor this script may use (nproc follows taskset), side by side. The hash is
    # memory-bound, so this is below processors / one hash's time, and it moves with what
    # else the machine runs.
    procs=$(nproc)
    for n in ${auth_members//,/ }; do
      for kind in register login; do
        if start_ours "${kind}_$n" "$n" 100; then
          bound=$("$oursb/bench/argon2_time" 20 "$procs")
          echo "  $kind, $n members: Argon2 bound $bound/s ($procs side by side, load $(cut -d' ' -f1-3 /proc/loadavg))"
          args=(login "$n")
          [ "$kind" = register ] && args=(register "r$RANDOM")
          timeout -k 5 $((auth_secs + 60)) wrk -t8 -c8 -d"${auth_secs}s" --timeout 10s -s "$root/bench/auth_load.lua" \
            "https://127.0.0.1:$PORT/api/v1/auth/$kind" -- "${args[@]}" >"$out/${kind}_$n.ours.txt" 2>&1
          rc=$?
          line=$(grep '^auth_load ' "$out/${kind}_$n.ours.txt" | sed 's/^auth_load //')
          # measured again right after the row: how far the machine moved under it
          bound_after=$("$oursb/bench/argon2_time" 20 "$procs")
          echo "  $kind, $n members: Argon2 bound right after $bound_after/s (load $(cut -d' ' -f1-3 /proc/loadavg))"
          put "${kind}_$n" ours "${line:-ok_per_s=} bound_per_s=$bound bound_after_per_s=$bound_after processors=$procs rc=$rc"
          echo "  $kind, $n members: ${line:-failed (see $out/${kind}_$n.ours.txt)}"
          stop_srv
        fi
      done
    done
  fi
fi

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/env.txt"
print_table
