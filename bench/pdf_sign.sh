#!/usr/bin/env bash
# PDF signing by incremental update, side by side on generated documents:
#   openssl dgst -sha256 + cp       the floor (hash the file, copy it)
#   pdfsig -add-signature           poppler's signer (NSS database holding the same key)
#   kk_pdf_bench                    ours (key in a PEM file, same certificate and chain)
#   kk_ops_bench                    ours through the signing operations (the desktop's
#                                   path: SoftHSM token, one login, output in the temp folder)
# Documents: 100 MiB and 1 GiB of 4 pages with large images, and documents of
# 1,000, 20,000 and 50,000 small pages, signed also with the stamp on every
# page. For each: wall time and peak memory (/usr/bin/time).
# Targets for ours: at least 2x faster than pdfsig; under 48 MiB peak memory
# on the 1 GiB document; the stamp on every page of 50,000 pages under
# 64 MiB peak and within 2x the time of the same signature without a stamp.
#   bash bench/pdf_sign.sh [SIZE_MIB...]       (default: 100 1024)
#   KK_BENCH_PAGES="1000 20000 50000"          page counts of the small-page documents
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
BENCH=$BUILD/bench/kk_pdf_bench
[[ -x $BENCH ]] || { echo "build first: $BENCH missing" >&2; exit 1; }
SIZES=("$@"); ((${#SIZES[@]})) || SIZES=(100 1024)
PAGES=(${KK_BENCH_PAGES:-1000 20000 50000})

WORK=$(mktemp -d /tmp/kk-pdf-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
PKI=$BUILD/test-pki
bash "$ROOT/tests/peers/make_pki.sh" "$PKI" >/dev/null
source "$ROOT/bench/bench_token.bash"
CHAIN=("$PKI/subca.der" "$PKI/inter.der" "$PKI/natca.der" "$PKI/root.der")

# The same key and certificate for pdfsig, in an NSS database.
NSS=$WORK/nss
mkdir -p "$NSS"
certutil -N -d "sql:$NSS" --empty-password
certutil -A -d "sql:$NSS" -n test-root -t "CT,C,C" -i "$PKI/root.pem"
pk12util -i "$PKI/user.p12" -d "sql:$NSS" -W test -K "" >/dev/null
convert -size 300x300 xc:none -fill 'rgba(200,0,0,0.8)' -draw 'circle 150,150 150,10' "$WORK/stamp.png"
NICK=$(certutil -L -d "sql:$NSS" | grep 'u,u,u' | sed 's/ \{2,\}.*//')

# measure NAME CMD...: one run to warm the page cache, then the reported one.
measure() {
  local name=$1; shift
  "$@" >/dev/null 2>&1 || { echo "$name failed: $*" >&2; "$@" >&2 || true; return 1; }
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null 2>&1
  local t; t=$(tail -1 "$WORK/time")
  printf '  %-28s %8s s %8.1f MiB\n' "$name" "${t% *}" "$(echo "${t#* } / 1024" | bc -l)"
}

verify() {
  pdfsig -nssdir "sql:$NSS" "$1" 2>/dev/null | grep -q "Signature is Valid" && echo "  ours: pdfsig says Signature is Valid" \
    || echo "  ours: pdfsig does NOT validate the output" >&2
}

run_all() {
  local label=$1 f=$2
  echo "$label ($(du -h --apparent-size "$f" | cut -f1)):"
  measure "floor: sha256 + cp" sh -c "openssl dgst -sha256 '$f' >/dev/null && cp '$f' '$WORK/copy.pdf'"
  rm -f "$WORK/copy.pdf"
  measure "pdfsig -add-signature" sh -c "rm -f '$WORK/pdfsig.pdf'; pdfsig -nssdir 'sql:$NSS' -add-signature \
    -nick '$NICK' '$f' '$WORK/pdfsig.pdf' 2>/dev/null; test -s '$WORK/pdfsig.pdf'"
  rm -f "$WORK/pdfsig.pdf"
  measure "ours (kk_pdf_bench)" "$BENCH" "$PKI/user.key" "$PKI/user.der" "$f" "$WORK/ours.pdf" -- "${CHAIN[@]}"
  verify "$WORK/ours.pdf"
  measure "ours (signing operations)" "$BUILD/bench/kk_ops_bench" $MODULE bench "$SERIAL" 1234 01 "$PKI/user.der" \
    "$f" "$WORK/ours-ops.pdf"
  rm -f "$WORK/ours-ops.pdf"
  if [[ $label == *small\ pages ]]; then
    # The desktop's usual signing: a stamp, placed on every page by default.
    measure "ours, stamp on every page" "$BENCH" "$PKI/user.key" "$PKI/user.der" "$f" "$WORK/ours.pdf" \
      "$WORK/stamp.png" '[0.65, 0.8, 0.22, null, "all"]' -- "${CHAIN[@]}"
    verify "$WORK/ours.pdf"
  fi
  rm -f "$WORK/ours.pdf" "$f"
}

for mib in "${SIZES[@]}"; do
  python3 "$ROOT/bench/make_big_pdf.py" images "$WORK/images-$mib.pdf" "$mib" 4
  run_all "4 pages, large images, $mib MiB" "$WORK/images-$mib.pdf"
done
for pages in "${PAGES[@]}"; do
  python3 "$ROOT/bench/make_big_pdf.py" pages "$WORK/pages.pdf" "$pages"
  run_all "$pages small pages" "$WORK/pages.pdf"
done
