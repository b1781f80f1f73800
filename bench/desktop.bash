# Shared by bench/idle.sh and bench/launch.sh (sourced): a private X server
# (Xvfb, software GL) and session bus with the tests' fake tray host, and a
# work folder. start_desktop sets DISPLAY, DBUS_SESSION_BUS_ADDRESS, PORT
# (a free port for the program's bridge) and WORK; stop_desktop ends them.
DESKTOP_PIDS=()

start_desktop() {
  WORK=$(mktemp -d /tmp/kk-desktop-bench.XXXXXX)
  Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset > "$WORK/display" 2>/dev/null &
  DESKTOP_PIDS+=($!)
  until [[ -s $WORK/display ]]; do sleep 0.05; done
  export DISPLAY=":$(head -1 "$WORK/display")"
  dbus-daemon --session --nofork --print-address=1 > "$WORK/bus" 2>/dev/null &
  DESKTOP_PIDS+=($!)
  until [[ -s $WORK/bus ]]; do sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$WORK/bus")
  /usr/bin/python3 "$ROOT/tests/peers/sni_fake.py" watcher > "$WORK/tray" 2>&1 &
  DESKTOP_PIDS+=($!)
  until grep -q ready "$WORK/tray"; do sleep 0.05; done
  export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
  PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
}

stop_desktop() {
  for p in "${DESKTOP_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
