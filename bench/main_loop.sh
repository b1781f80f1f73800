#!/usr/bin/env bash
# The desktop main loop's worst delay while asynchronous commands work: four
# sign_file calls on 100 MiB PDFs (SoftHSM token, revocation answered from a
# fresh cached CRL) and a list_tokens whose scan hangs in a fake driver.
# Goal: worst delay under 20 ms.
#   bash bench/main_loop.sh [SIZE_MIB]      (default: 100)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KK_BUILD_DIR:-$ROOT/build}
BENCH=$BUILD/bench/kk_main_loop_bench
FAKE=$BUILD/tests/fake_driver/libfake_pkcs11.so
[[ -x $BENCH && -f $FAKE ]] || { echo "build first: $BENCH and $FAKE" >&2; exit 1; }
MIB=${1:-100}

WORK=$(mktemp -d /tmp/kk-main-loop-bench.XXXXXX)
DRIVERS=$BUILD/bench/pkcs11-drivers
HANG=$DRIVERS/libbenchhang.so
trap 'rm -rf "$WORK" "$HANG" "$HANG.conf"' EXIT
bash "$ROOT/tests/peers/make_pki.sh" "$BUILD/test-pki" >/dev/null
PKI=$WORK/pki
cp -r "$BUILD/test-pki" "$PKI"

# A certificate whose CRL address is never fetched: its CRL is in the cache.
CRL_URL=http://127.0.0.1:9/kk-bench.crl
echo "crlDistributionPoints = URI:$CRL_URL" > "$WORK/ext"
bash "$ROOT/tests/peers/make_pki.sh" issue "$PKI" benchuser "/C=MN/O=Test Org/CN=Bench User" user subca "$WORK/ext" >/dev/null
mkdir -p "$WORK/crl"
(export KK_CA_DIR=$PKI; cd "$PKI" && openssl ca -config "$ROOT/tests/peers/pki.cnf" -batch -gencrl -out "$WORK/crl.pem" 2>/dev/null)
openssl crl -in "$WORK/crl.pem" -outform DER -out "$WORK/crl/$(echo "$CRL_URL" | sed 's/[^A-Za-z0-9]/_/g').crl"

source "$ROOT/bench/bench_token.bash"
softhsm2-util --import "$PKI/benchuser.key" --token bench --label benchuser --id 02 --pin 1234 >/dev/null

# The driver that the token scan finds beside the program hangs in its slot list.
cp "$FAKE" "$HANG"
echo "hang.GetSlotList = $WORK/never" > "$HANG.conf"

CERT=$(python3 -c 'import sys; print(list(open(sys.argv[1], "rb").read()))' "$PKI/benchuser.der")
cat > "$WORK/args.json" <<JSON
{"token": {"slot_id": 0, "label": "bench", "manufacturer": "", "model": "", "serial": "$SERIAL",
           "driver_path": "$MODULE"},
 "pin": "1234",
 "cert": [0, "benchuser", "", [], [], "", "", $CERT, [2]]}
JSON
PDFS=()
for i in 1 2 3 4; do
  python3 "$ROOT/bench/make_big_pdf.py" images "$WORK/doc$i.pdf" "$MIB" 4
  PDFS+=("$WORK/doc$i.pdf")
done
CAS="$PKI/subca.der:$PKI/inter.der:$PKI/natca.der:$PKI/root.der"
KK_BENCH_CAS=$CAS "$BENCH" "$WORK/args.json" "$WORK/crl" "${PDFS[@]}"
