# Shared by the bench/*.sh scripts (sourced; needs WORK and RUNS).
# timed CMD...: one run to warm the page cache (its failure is reported and
# returned), then RUNS timed runs; sets MEDIAN (seconds, median wall time) and
# PEAK (largest peak resident memory, KiB).
timed() {
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@" >&2 || true; return 1; }
  local times=() i t m
  PEAK=0
  for ((i = 0; i < RUNS; i++)); do
    /usr/bin/time -o "$WORK/time" -f '%e %M' "$@" >/dev/null 2>&1
    read -r t m < <(tail -1 "$WORK/time")
    times+=("$t"); ((m > PEAK)) && PEAK=$m
  done
  MEDIAN=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")
}
