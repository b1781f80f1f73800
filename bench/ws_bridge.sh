#!/usr/bin/env bash
# The web-page bridge side by side with a bare Boost.Beast echo server, both
# on loopback in one run, each in its own process:
#   version round trip   sequential requests (connect, upgrade, request, reply);
#                        goal: ours within 1.5x of the echo, p99 under 1 ms
#   200 concurrent       all clients upgraded, then all ask at once; all answered
#   64 MiB message       time to the answer and the server's peak resident
#                        memory above its idle level; goal within 2x the
#                        echo's time and under 1.5x the message
#   300 idle sockets     memory and CPU time of the server while they sit idle
#   24 x 32 MiB at once  24 clients send a 32 MiB message each at the same
#                        time; the server's peak resident memory above its
#                        idle level (ours: the read budget, 256 MiB, holds it
#                        near that, refusing the rest with 1009 for now; the
#                        echo holds them all)
#   bash bench/ws_bridge.sh [REQUESTS]        (default 2000)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
BENCH=$BUILD/bench/kk_ws_bench
[[ -x $BENCH ]] || { echo "build first: $BENCH missing" >&2; exit 1; }
N=${1:-2000}
MANY=24 MANY_MIB=32

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS/ {print $2}' /proc/$1/status; }
hwm_kib() { awk '/^VmHWM/ {print $2}' /proc/$1/status; }
cpu_ticks() { awk '{print $14 + $15}' /proc/$1/stat; }

PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

start() {  # start ours|echo -> PORT PID in globals
  PORT=$(free_port)
  coproc SERVER { exec "$BENCH" serve "$1" "$PORT" 2>/dev/null; }
  PID=$SERVER_PID; PIDS+=("$PID")
  read -r line <&"${SERVER[0]}"   # "ready"
}

for which in echo ours; do
  start $which
  echo "== $which (pid $PID, port $PORT)"
  lat=$("$BENCH" latency "$PORT" "$N"); echo "  latency ($N requests): $lat"
  eval "${which}_$(echo "$lat" | tr ' ' '\n' | grep request_p50)"
  echo "  concurrent: $("$BENCH" concurrent "$PORT" 200)"

  base=$(rss_kib "$PID"); ticks0=$(cpu_ticks "$PID")
  "$BENCH" idle "$PORT" 300 3 > /dev/null &
  idle_pid=$!
  sleep 1; open_rss=$(rss_kib "$PID"); t1=$(cpu_ticks "$PID"); sleep 2; t2=$(cpu_ticks "$PID"); late_rss=$(rss_kib "$PID")
  wait $idle_pid
  echo "  300 idle sockets: rss ${base} KiB before, ${open_rss} KiB open, ${late_rss} KiB 2 s later; cpu ticks while idle: $((t2 - t1))"

  before=$(rss_kib "$PID")
  big=$("$BENCH" big "$PORT" 64)
  echo "  64 MiB message: $big"
  peak=$(hwm_kib "$PID")
  eval "${which}_big_ms=$(sed -E 's/.* in ([0-9.]+) ms/\1/' <<<"$big")"
  eval "${which}_big_peak=$(echo "($peak - $before) / 65536" | bc -l)"
  printf '  64 MiB message: peak %d KiB above the idle %d KiB = %.2fx the message\n' \
    $((peak - before)) "$before" "$(echo "($peak - $before) / 65536" | bc -l)"

  # The peak since here only (5 resets the high-water mark).
  before=$(rss_kib "$PID"); echo 5 > /proc/$PID/clear_refs
  many=$("$BENCH" many "$PORT" "$MANY" "$MANY_MIB" || true)
  peak=$(hwm_kib "$PID")
  eval "${which}_many_peak=$(( (peak - before) / 1024 ))"
  printf '  %d x %d MiB at once: %s; peak %d MiB above the idle %d KiB\n' \
    "$MANY" "$MANY_MIB" "$many" $(( (peak - before) / 1024 )) "$before"
  kill "$PID"; wait "$PID" 2>/dev/null || true
done
printf 'ours / echo (p50 request round trip): %.2fx (goal <= 1.5x)\n' "$(echo "$ours_request_p50_us / $echo_request_p50_us" | bc -l)"
printf 'ours / echo (64 MiB message): time %.2fx (goal <= 2x), peak %.2fx the message beside the echo'"'"'s %.2fx (goal < 1.5x)\n' \
  "$(echo "$ours_big_ms / $echo_big_ms" | bc -l)" "$ours_big_peak" "$echo_big_peak"
printf 'ours / echo (%d x %d MiB at once): peak %d MiB beside the echo'"'"'s %d MiB (read budget 256 MiB)\n' \
  "$MANY" "$MANY_MIB" "$ours_many_peak" "$echo_many_peak"
