#!/usr/bin/env bash
# Detached CMS signing of large files, side by side:
#   openssl dgst -sha256                        the floor (hashing alone)
#   openssl cms -sign (key in a PEM file)       the peer
#   kk_cms_bench token                          ours, key on a SoftHSM token
#   kk_cms_bench key                            ours, key in a PEM file
#   kk_ops_bench                                ours through the signing operations
#                                               (the desktop's path), SoftHSM token
# For each: wall time and peak memory (/usr/bin/time). Target for ours on the
# token: within 1.3x of openssl cms in time, peak memory under 32 MiB.
#   bash bench/cms_sign.sh [SIZE_MIB...]      (default: 100 1024)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
BENCH=$BUILD/bench/kk_cms_bench
[[ -x $BENCH ]] || { echo "build first: $BENCH missing" >&2; exit 1; }
SIZES=("$@"); ((${#SIZES[@]})) || SIZES=(100 1024)

WORK=$(mktemp -d /tmp/kk-cms-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
PKI=$BUILD/test-pki
bash "$ROOT/tests/peers/make_pki.sh" "$PKI" >/dev/null

source "$ROOT/bench/bench_token.bash"

# measure NAME CMD...: one run to warm the page cache, then RUNS timed runs;
# reports the median wall time and the largest peak resident memory.
RUNS=${RUNS:-5}
source "$ROOT/bench/timing.bash"
measure() {
  local name=$1; shift
  timed "$@" || return 1
  printf '  %-24s %8s s %8.1f MiB\n' "$name" "$MEDIAN" "$(echo "$PEAK / 1024" | bc -l)"
}

for mib in "${SIZES[@]}"; do
  f=$WORK/data-$mib
  head -c $((mib * 1048576)) /dev/urandom > "$f"
  echo "file of $mib MiB:"
  measure "openssl dgst -sha256" openssl dgst -sha256 "$f"
  measure "openssl cms -sign" openssl cms -sign -binary -md sha256 -outform DER \
    -signer "$PKI/user.pem" -inkey "$PKI/user.key" -in "$f" -out "$WORK/openssl.p7s"
  measure "ours (SoftHSM token)" "$BENCH" token $MODULE bench "$SERIAL" 1234 01 "$PKI/user.der" "$f" "$WORK/ours-token.p7s"
  measure "ours (signing operations)" "$BUILD/bench/kk_ops_bench" $MODULE bench "$SERIAL" 1234 01 "$PKI/user.der" "$f" \
    "$WORK/ours-ops.p7s"
  cmp -s "$WORK/ours-token.p7s" "$WORK/ours-ops.p7s" && echo "  signing operations' output is the token bench's, byte for byte"
  measure "ours (key file)" "$BENCH" key "$PKI/user.key" "$PKI/user.der" "$f" "$WORK/ours-key.p7s"
  # Same key, deterministic padding: the token's file and the key file's are one.
  cmp -s "$WORK/ours-token.p7s" "$WORK/ours-key.p7s" && echo "  token and key-file outputs are byte-identical"
  openssl cms -verify -binary -inform DER -in "$WORK/ours-token.p7s" -content "$f" -noverify -out /dev/null 2>/dev/null \
    && echo "  ours verifies in openssl cms"
  rm -f "$f"
done
