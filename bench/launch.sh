#!/usr/bin/env bash
# Launch to mapped window, beside a bare WebKitGTK window (kk_static_page),
# on one private X server and session bus with a tray host (the tests' fake),
# timed by kk_launch_bench from the start to the window's MapNotify:
#   fresh home   a new, empty HOME (and XDG folders) for every launch: the first
#                launch after installing
#   used home    the same HOME again: data folder, WebKit storage and the
#                autostart entry already made
# The page cache is warm for both programs (the libraries are shared).
# Goal: ours under 1 s on a fresh home.
#   bash bench/launch.sh [RUNS]        (default 10)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
APP=$BUILD/src/app/kavrelkey
LAUNCH=$BUILD/bench/kk_launch_bench
STATIC=$BUILD/bench/kk_static_page
for f in "$APP" "$LAUNCH" "$STATIC"; do [[ -x $f ]] || { echo "build first: $f missing" >&2; exit 1; }; done
RUNS=${1:-10}

source "$ROOT/bench/desktop.bash"
start_desktop
trap stop_desktop EXIT

# launch TITLE HOME PROGRAM: prints the milliseconds to the map.
launch() {
  local title=$1 home=$2; shift 2
  mkdir -p "$home/run"; chmod 700 "$home/run"
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY="$DISPLAY" \
    LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" KAVRELKEY_WS_PORT="$PORT" \
    "$LAUNCH" "$title" "$@" 2>/dev/null | awk '{print $2}'
}
median() { sort -n | sed -n "$(((RUNS + 1) / 2))p"; }
minmax() { sort -n | sed -n '1p;$p' | paste -sd- ; }

declare -A times
for ((i = 0; i < RUNS; i++)); do
  for who in ours static; do
    if [[ $who == ours ]]; then title=KavrelKey; prog=$APP; else title="Static page"; prog=$STATIC; fi
    fresh=$WORK/fresh-$who-$i
    times[$who-fresh]+="$(launch "$title" "$fresh" "$prog") "
    used=$WORK/used-$who
    [[ -d $used ]] || launch "$title" "$used" "$prog" >/dev/null
    times[$who-used]+="$(launch "$title" "$used" "$prog") "
  done
done

echo "launch to mapped window, $RUNS launches each (median, min-max)"
for home in fresh used; do
  o=$(tr ' ' '\n' <<<"${times[ours-$home]}" | grep . | median)
  s=$(tr ' ' '\n' <<<"${times[static-$home]}" | grep . | median)
  printf '  %-5s home: ours %5d ms (%s)   static page %5d ms (%s)   ours / static %.2fx\n' "$home" "$o" \
    "$(tr ' ' '\n' <<<"${times[ours-$home]}" | grep . | minmax)" "$s" \
    "$(tr ' ' '\n' <<<"${times[static-$home]}" | grep . | minmax)" "$(echo "$o / $s" | bc -l)"
done
echo "goal: ours under 1000 ms on a fresh home"
