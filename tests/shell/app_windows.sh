#!/usr/bin/env bash
# Starts the application on the X server it is given (run under xvfb-run),
# checks its visible window's size and title and that it opened its log, and
# keeps a screenshot once the page reports (shell test channel) that it has painted.
# Usage: app_windows.sh <kavrelkey binary> <artefact folder>
set -euo pipefail
app=$1 out=$2
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
# A free loopback port, so that another KavrelKey (or another test run) on
# this machine holding 59001 does not turn this into the port-error case.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -m 700 "$home/channel"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config KAVRELKEY_WS_PORT=$port \
  KAVRELKEY_TEST_CHANNEL=$home/channel "$app" &
pid=$!

for _ in $(seq 100); do
  id=$(xdotool search --onlyvisible --name '^KavrelKey$' 2>/dev/null | head -1 || true)
  [[ -n $id ]] && break
  sleep 0.1
done
[[ -n ${id:-} ]] || { echo "no visible KavrelKey window"; exit 1; }
for _ in $(seq 600); do
  [[ -s $home/channel/main.json ]] && break
  sleep 0.1
done
[[ -s $home/channel/main.json ]] || { echo "the main page never reported that it has painted"; exit 1; }

info=$(xwininfo -id "$id")
width=$(sed -n 's/^ *Width: //p' <<<"$info")
height=$(sed -n 's/^ *Height: //p' <<<"$info")
echo "main window: ${width}x${height}"
[[ $width == 380 && $height == 540 ]] || { echo "$info"; exit 1; }
visible=$(xdotool search --onlyvisible --name '^KavrelKey$' | wc -l)
[[ $visible == 1 ]] || { echo "expected only the main window visible, saw $visible"; exit 1; }
import -window root "$out/app_main.png"
log=$home/data/mn.kavrel.kavrelkey/logs/kavrelkey.log
[[ -f $log && $(stat -c %a "$log") == 600 && $(stat -c %a "$(dirname "$log")") == 700 ]] ||
  { echo "the program did not open a private log at $log"; exit 1; }
grep -q '\[diag\] log opened: ' "$log" || { echo "no opening line in $log"; exit 1; }
