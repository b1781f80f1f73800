#!/usr/bin/env bash
# The Mongolian font list, side by side with fontconfig:
#   fc-list :lang=mn        the peer (reads fontconfig's cache)
#   kk_fonts_bench          ours: cold = first build in a fresh process
#                           (reads the font files), warm = a later get_fonts
#   costly faces            ours on two hostile faces (make_fonts.py): a character
#                           map of 65,535 records over one subtable of 40,000 groups,
#                           and one of subtables overlapping in one array
# Targets: warm under 5 ms, cold within 10x of fc-list, costly faces under 50 ms.
#   bash bench/get_fonts.sh [RUNS]      (default 10)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
BENCH=$BUILD/bench/kk_fonts_bench
[[ -x $BENCH ]] || { echo "build first: $BENCH missing" >&2; exit 1; }
RUNS=${1:-10}

median() { sort -n | sed -n "$(((RUNS + 1) / 2))p"; }
now_ms() { date +%s.%N; }

fc-list :lang=mn >/dev/null  # warm fontconfig's cache and the page cache
"$BENCH" >/dev/null

fc=$(for ((i = 0; i < RUNS; i++)); do
  s=$(now_ms); fc-list :lang=mn >/dev/null; e=$(now_ms)
  echo "($e - $s) * 1000" | bc -l
done | median)
ours=$(for ((i = 0; i < RUNS; i++)); do "$BENCH"; done)
proc=$(for ((i = 0; i < RUNS; i++)); do
  s=$(now_ms); "$BENCH" >/dev/null; e=$(now_ms)
  echo "($e - $s) * 1000" | bc -l
done | median)
cold=$(awk '{print $4}' <<<"$ours" | median)
warm=$(awk '{print $6}' <<<"$ours" | median)

printf 'fonts: %d files; fc-list :lang=mn lists %d\n' \
  "$(fc-list | wc -l)" "$(fc-list :lang=mn | wc -l)"
printf '  %-28s %10.2f ms\n' "fc-list :lang=mn (process)" "$fc"
printf '  %-28s %10.2f ms  (cold build + 1000 warm answers)\n' "kk_fonts_bench (process)" "$proc"
printf '  %-28s %10.2f ms  (%s families)\n' "get_fonts cold (build)" "$cold" "$(head -1 <<<"$ours" | awk '{print $2}')"
printf '  %-28s %10.4f ms\n' "get_fonts warm" "$warm"
printf '  cold / fc-list: %.2fx (target < 10x); warm target < 5 ms\n' "$(echo "$cold / $fc" | bc -l)"

costly=$(mktemp -d)
trap 'rm -rf "$costly"' EXIT
mkdir -p "$costly/fonts"
printf '%s' "[{\"out\": \"$costly/fonts/shared.ttf\", \"family\": \"Shared\", \"typographic\": null,
  \"cmap\": {\"records\": 65535, \"groups\": 40000, \"layout\": \"shared\"}},
 {\"out\": \"$costly/fonts/overlapping.ttf\", \"family\": \"Overlapping\", \"typographic\": null,
  \"cmap\": {\"records\": 65535, \"groups\": 40000, \"layout\": \"overlapping\"}}]" >"$costly/faces.json"
/usr/bin/python3 "$ROOT/tests/commands/make_fonts.py" "$costly/faces.json"
read -r _ listed _ scan _ worst <<<"$("$BENCH" "$costly/fonts")"
printf '  %-28s %10.2f ms  (median of 10, worst %.2f ms; %s of 2 listed; target < 50 ms)\n' \
  "costly faces (1.6 MB)" "$scan" "$worst" "$listed"
