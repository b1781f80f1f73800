#!/usr/bin/env bash
# What the program costs while nothing happens, beside a static page in the
# same WebKitGTK (kk_static_page), on one private X server and session bus
# with a tray host (the tests' fake), the program installed with SoftHSM in
# its driver folder and one token:
#   shown    both windows shown and idle, ours with the keyboard focus
#   behind   both shown, the static page's window with the focus (ours left
#            open behind another window)
#   hidden   the program's "main" hidden from its tray menu, the static page's
#            window hidden (SIGUSR1)
# For each, over DURATION seconds: CPU time (task-clock) and context switches
# (voluntary and not, every thread) of all the program's processes, WebKit's
# included, counted by perf stat with new threads inherited. Then, for ours
# alone and under strace: driver-folder listings (openat of a driver folder)
# and opens of files in SoftHSM's token folder, shown and hidden. Both programs run at
# once so that their rows share the machine's load; compare them as ratios.
# Goals: shown within 1.2x of the static page; hidden, no driver-folder
# listing. The token screen polls every 5 s while its window has the focus,
# every 30 s while it is shown without it.
#   bash bench/idle.sh [DURATION]        (default 60; KK_IDLE_SETTLE: seconds
#                                        from start to the first measure, 150)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
APP=$BUILD/src/app/kavrelkey
STATIC=$BUILD/bench/kk_static_page
for f in "$APP" "$STATIC"; do [[ -x $f ]] || { echo "build first: $f missing" >&2; exit 1; }; done
SECONDS_EACH=${1:-60}
# Start-up leaves work behind for minutes: WebKit's allocator hands the page
# load's memory back to the system in steps of about 100 ms for over a
# minute (measured 45 s in, "shown" counted that more than the token poll).
# Hiding leaves little: 45 s is enough. A garbage collection of the page (a
# collector and up to seven helper threads, some 250 context switches) lands
# in some windows and not in others: compare a few runs.
START_SETTLE=${KK_IDLE_SETTLE:-150}
SETTLE=45

source "$ROOT/bench/desktop.bash"
start_desktop
APP_PIDS=()
trap 'for p in "${APP_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; stop_desktop' EXIT

# The program as installed, its driver folder beside it, and one token.
mkdir -p "$WORK/bin/pkcs11-drivers" "$WORK/tokens" "$WORK/home/run"
chmod 700 "$WORK/home/run"
cp "$APP" "$WORK/bin/kavrelkey"
ln -s /usr/lib/softhsm/libsofthsm2.so "$WORK/bin/pkcs11-drivers/libsofthsm2.so"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$WORK/tokens" > "$WORK/softhsm2.conf"
SOFTHSM2_CONF=$WORK/softhsm2.conf softhsm2-util --init-token --free --label idle --so-pin 12345678 --pin 1234 >/dev/null

desktop_env=(PATH=/usr/bin:/bin HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/home/run" DISPLAY="$DISPLAY"
             DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1)
env -i "${desktop_env[@]}" KAVRELKEY_WS_PORT="$PORT" SOFTHSM2_CONF="$WORK/softhsm2.conf" \
  "$WORK/bin/kavrelkey" > "$WORK/app.log" 2>&1 &
OURS=$!; APP_PIDS+=($OURS)
env -i "${desktop_env[@]}" "$STATIC" > "$WORK/static.log" 2>&1 &
STATIC_PID=$!; APP_PIDS+=($STATIC_PID)

wait_window() { until xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; do sleep 0.1; done; }
wait_window '^KavrelKey$'
wait_window '^Static page$'
sleep "$START_SETTLE"

# A process and its descendants, comma-separated.
tree() {
  local p=$1 c
  echo -n "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do echo -n ","; tree "$c"; done
}
# measure NAME PID: perf stat over the tree in the background (its pid joins PERFS).
PERFS=()
measure() {
  perf stat -x, -e task-clock,context-switches -p "$(tree "$2")" -- sleep "$SECONDS_EACH" 2> "$WORK/$1.perf" &
  PERFS+=($!)
}
measured() { wait "${PERFS[@]}"; PERFS=(); }
# cpu_ms NAME / switches NAME: from the perf file.
cpu_ms() { awk -F, '$3 ~ /task-clock/ {printf "%.1f", $1}' "$WORK/$1.perf"; }
switches() { awk -F, '$3 ~ /context-switches/ {print $1}' "$WORK/$1.perf"; }
tray_click() { /usr/bin/python3 "$ROOT/tests/peers/sni_fake.py" click "$1" >/dev/null; }

# listings NAME: driver-folder listings and token-folder opens of ours under strace.
listings() {
  timeout "$SECONDS_EACH" strace -f -qq -p "$OURS" -e trace=openat,getdents64 -o "$WORK/$1.strace" 2>/dev/null || true
  printf '%d %d\n' "$(grep -c 'pkcs11-drivers".*O_DIRECTORY' "$WORK/$1.strace" || true)" \
    "$(grep -c "\"$WORK/tokens/" "$WORK/$1.strace" || true)"
}

focus() { xdotool search --onlyvisible --name "$1" windowfocus --sync >/dev/null 2>&1; }

echo "== idle, $SECONDS_EACH s each; both programs measured at once (the machine may be shared: compare within a run)"
focus '^KavrelKey$'
measure ours-shown "$OURS"; measure static-shown "$STATIC_PID"; measured
focus '^Static page$'
sleep "$SETTLE"
measure ours-behind "$OURS"; measure static-behind "$STATIC_PID"; measured
tray_click "Нуух"; kill -USR1 "$STATIC_PID"
sleep "$SETTLE"
measure ours-hidden "$OURS"; measure static-hidden "$STATIC_PID"; measured
read -r hidden_dirs hidden_tokens < <(listings hidden)
tray_click "Харуулах"; focus '^KavrelKey$'
sleep "$SETTLE"
read -r shown_dirs shown_tokens < <(listings shown)

row() {  # row LABEL NAME [PEER]
  local ms sw
  ms=$(cpu_ms "$2"); sw=$(switches "$2")
  printf '  %-22s CPU %8.1f ms (%5.2f %%)   %9.1f context switches/s' "$1" "$ms" \
    "$(echo "$ms / ($SECONDS_EACH * 10)" | bc -l)" "$(echo "$sw / $SECONDS_EACH" | bc -l)"
  if [[ -n ${3:-} ]]; then
    printf '   %.2fx / %.2fx the static page' "$(echo "$ms / ($(cpu_ms "$3") + 0.001)" | bc -l)" \
      "$(echo "$sw / ($(switches "$3") + 0.001)" | bc -l)"
  fi
  echo
}
row "static page, shown" static-shown
row "KavrelKey, shown" ours-shown static-shown
row "static page, in front" static-behind
row "KavrelKey, behind it" ours-behind static-behind
row "static page, hidden" static-hidden
row "KavrelKey, hidden" ours-hidden static-hidden
echo "  driver-folder listings in $SECONDS_EACH s: shown $shown_dirs, hidden $hidden_dirs (goal 0);" \
     "opens in SoftHSM's token folder: shown $shown_tokens, hidden $hidden_tokens"
