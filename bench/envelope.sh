#!/usr/bin/env bash
# Rijndael-256-CBC and ".enc" envelopes of large files, side by side:
#   libmcrypt rijndael-256 CBC          the oracle (the only other implementation)
#   openssl enc -aes-256-cbc            AES-NI, the practical limit for a CBC chain
#   ours: best engine, table engine     Rijndael-256-CBC, file to file
#   ours: ".enc" envelope               streamed, RSA key wrap included
# For each: median wall time of RUNS runs, throughput and peak memory
# (/usr/bin/time). Targets: ours at least 3x libmcrypt and within 2x of
# openssl's AES-256-CBC; the 1 GiB envelope under 64 MiB of memory.
#   bash bench/envelope.sh [SIZE_MIB...]      (default: 1024)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
BENCH=$BUILD/bench/kk_envelope_bench
[[ -x $BENCH ]] || { echo "build first: $BENCH missing" >&2; exit 1; }
SIZES=("$@"); ((${#SIZES[@]})) || SIZES=(1024)

WORK=$(mktemp -d /tmp/kk-envelope-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
PKI=$BUILD/test-pki
bash "$ROOT/tests/peers/make_pki.sh" "$PKI" >/dev/null

RUNS=${RUNS:-3}
# measure NAME BYTES CMD...: one warm-up run, then RUNS timed runs; prints the
# median time, MB/s and the largest peak resident memory; leaves MB/s in $RATE.
source "$ROOT/bench/timing.bash"
measure() {
  local name=$1 bytes=$2; shift 2
  timed "$@" || return 1
  RATE=$(echo "$bytes / 1000000 / ($MEDIAN + 0.001)" | bc -l)
  printf '  %-32s %8s s %8.0f MB/s %8.1f MiB\n' "$name" "$MEDIAN" "$RATE" "$(echo "$PEAK / 1024" | bc -l)"
}

KEY=$(printf '%064x' 1) IV=$(printf '%032x' 0)
for mib in "${SIZES[@]}"; do
  f=$WORK/data-$mib
  head -c $((mib * 1048576)) /dev/urandom > "$f"
  bytes=$((mib * 1048576))
  echo "file of $mib MiB (file to file, output discarded):"
  measure "libmcrypt rijndael-256-cbc" $bytes "$BENCH" cbc mcrypt "$f" /dev/null; mcrypt=$RATE
  measure "openssl enc -aes-256-cbc" $bytes openssl enc -aes-256-cbc -K "$KEY" -iv "$IV" -in "$f" -out /dev/null; openssl=$RATE
  measure "ours rijndael-256-cbc (best)" $bytes "$BENCH" cbc ours "$f" /dev/null; ours=$RATE
  measure "ours rijndael-256-cbc (table)" $bytes "$BENCH" cbc table "$f" /dev/null
  measure "ours .enc envelope (streamed)" $bytes "$BENCH" enc "$PKI/user.der" "$f" "$WORK/out.enc"
  expected=$((40 + 256 + (bytes / 32 + 1) * 32))
  [[ $(stat -c %s "$WORK/out.enc") == "$expected" ]] && echo "  envelope size as laid out: $expected bytes"
  printf '  ours / libmcrypt: %.1fx (goal >= 3x); openssl AES-256-CBC / ours: %.2fx (goal <= 2x)\n' \
    "$(echo "$ours / $mcrypt" | bc -l)" "$(echo "$openssl / $ours" | bc -l)"
  rm -f "$f" "$WORK/out.enc"
done
