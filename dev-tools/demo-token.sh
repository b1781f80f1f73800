#!/usr/bin/env bash
# Starts KavrelKey with a demo token when no real token answers, so the program can be tried
# at once. Everything lives in BUILD/demo and is made once:
#   a SoftHSM2 token "KavrelKey Demo" (user PIN 123456, SO PIN 12345678) in a private
#   configuration, holding a throwaway user certificate and its key under a throwaway CA;
#   the CA's CRL and a demo page served on http://127.0.0.1:$KK_DEMO_PORT while the program runs;
#   a loopback HTTPS portal (tests/ws_server/portal_server.py, its own throwaway certificate the
#   only one the program trusts for portals in this run) for the page's bulk-signing button;
#   an installation settings file that trusts the CA and admits the demo page's origin.
# The SoftHSM module is linked into the driver folder beside the program. The demo page
# (dev-tools/demo-page: one button per request kind) is copied in at every run.
#
#   demo-token.sh needed BUILD        exit 0 when no real token driver answers
#   demo-token.sh run BUILD [ARGS]    set up the demo and run the program with ARGS
set -euo pipefail

MODULE=/usr/lib/softhsm/libsofthsm2.so
LABEL="KavrelKey Demo"
PIN=123456
SO_PIN=12345678
PORT=${KK_DEMO_PORT:-59080}

mode=${1:?usage: demo-token.sh needed|run BUILD [ARGS]}
BUILD=$(cd "${2:?usage: demo-token.sh needed|run BUILD [ARGS]}" && pwd)
shift 2
APP=$BUILD/src/app/kavrelkey
DRIVERS=$BUILD/src/app/pkcs11-drivers
DEMO=$BUILD/demo
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PAGE=$ROOT/dev-tools/demo-page

say() { printf '[demo] %s\n' "$*"; }

# True when a driver beside the program, other than the demo's own link, shows a token.
real_token_answers() {
  local driver
  for driver in "$DRIVERS"/*.so; do
    [[ -e $driver ]] || continue
    [[ $(readlink -f "$driver") == "$(readlink -f "$MODULE")" ]] && continue
    timeout 20 pkcs11-tool --module "$driver" --list-token-slots 2>/dev/null | grep -q 'token label' && return 0
  done
  return 1
}

make_pki() {
  local pki=$DEMO/pki
  mkdir -p "$pki" "$DEMO/www"
  cd "$pki"
  cat > ca.cnf <<CNF
[ ca ]
default_ca = demo
[ demo ]
dir = $pki
database = $pki/index.txt
crlnumber = $pki/crlnumber
default_md = sha256
default_crl_days = 3650
[ req ]
distinguished_name = dn
[ dn ]
[ ca_ext ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ user_ext ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://127.0.0.1:$PORT/demo-ca.crl
CNF
  : > index.txt
  echo 1000 > crlnumber
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key 2>/dev/null
  openssl req -new -x509 -key ca.key -subj "/C=MN/O=KavrelKey Demo/CN=KavrelKey Demo CA" -days 3650 \
    -sha256 -extensions ca_ext -config ca.cnf -out ca.pem
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out user.key 2>/dev/null
  openssl req -new -key user.key -utf8 -subj "/C=MN/O=Жишээ байгууллага/CN=Демо Хэрэглэгч" -config ca.cnf -out user.csr
  openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" -days 3650 \
    -sha256 -extfile ca.cnf -extensions user_ext -out user.pem 2>/dev/null
  openssl x509 -in user.pem -outform DER -out user.der
  openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca.crl.pem 2>/dev/null
  openssl crl -in ca.crl.pem -outform DER -out "$DEMO/www/demo-ca.crl"
}

make_portal_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$DEMO/pki/portal.key" -out "$DEMO/pki/portal.pem" 2>/dev/null
}

# The portal double on a free loopback port, fresh at every run: it serves the demo PDF under
# files/, takes uploads (kept in $DEMO/portal/requests) and answers them 200. Sets portal (its
# process) and portal_url (its address, empty when it did not start).
start_portal() {
  local dir=$DEMO/portal
  rm -rf "$dir"
  mkdir -p "$dir/files"
  cp "$PAGE/tender-demo.pdf" "$dir/files/"
  printf 'status 200\n' > "$dir/reply"
  python3 "$ROOT/tests/ws_server/portal_server.py" "$DEMO/pki/portal.pem" "$DEMO/pki/portal.key" "$dir" >/dev/null 2>&1 &
  portal=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s $dir/port ]] && { portal_url="https://127.0.0.1:$(cat "$dir/port")/"; return; }
    kill -0 "$portal" 2>/dev/null || return 0
    sleep 0.1
  done
}

make_token() {
  mkdir -p "$DEMO/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$DEMO/tokens" > "$DEMO/softhsm2.conf"
  export SOFTHSM2_CONF=$DEMO/softhsm2.conf
  softhsm2-util --init-token --free --label "$LABEL" --so-pin "$SO_PIN" --pin "$PIN" >/dev/null
  # The key goes in through pkcs11-tool too, so it carries the same id and label as the certificate.
  openssl pkcs8 -topk8 -nocrypt -in "$DEMO/pki/user.key" -outform DER -out "$DEMO/pki/user.key.der"
  local args=(--module "$MODULE" --token-label "$LABEL" --login --pin "$PIN" --id 01 --label "Демо Хэрэглэгч")
  pkcs11-tool "${args[@]}" --write-object "$DEMO/pki/user.key.der" --type privkey --usage-sign >/dev/null
  pkcs11-tool "${args[@]}" --write-object "$DEMO/pki/user.der" --type cert >/dev/null
  rm -f "$DEMO/pki/user.key.der"
}

make_settings() {
  cat > "$DEMO/settings.json" <<JSON
{
  "identifier": "mn.kavrel.kavrelkey.demo",
  "allowed_origins": ["http://127.0.0.1:$PORT"],
  "trusted_ca_files": ["pki/ca.pem"]
}
JSON
}

setup() {
  # The certificate names the CRL's port, so another port needs a new demo.
  if [[ $(cat "$DEMO/.ready" 2>/dev/null) != "$PORT" ]]; then
    say "making the demo token in $DEMO"
    rm -rf "$DEMO"
    mkdir -p "$DEMO"
    (make_pki)
    make_token
    make_settings
    echo "$PORT" > "$DEMO/.ready"
  fi
  [[ -f $DEMO/pki/portal.pem ]] || make_portal_cert
  mkdir -p "$DRIVERS"
  ln -sfn "$MODULE" "$DRIVERS/libsofthsm2.so"
  cp "$PAGE"/* "$DEMO/www/"
}

# The page's settings: the program's WebSocket (KAVRELKEY_WS_PORT moves it) and the portal.
write_page_config() {
  printf 'window.KK_DEMO = { ws: "ws://127.0.0.1:%s", portal: %s };\n' "${KAVRELKEY_WS_PORT:-59001}" \
    "$([[ -n $1 ]] && printf '"%s"' "$1" || printf null)" > "$DEMO/www/config.js"
}

case $mode in
  needed) ! real_token_answers ;;
  run)
    setup
    export SOFTHSM2_CONF=$DEMO/softhsm2.conf KAVRELKEY_SETTINGS=$DEMO/settings.json
    server= portal= portal_url=
    trap 'kill $server $portal 2>/dev/null || true' EXIT
    start_portal
    write_page_config "$portal_url"
    # The portal's certificate is the only one the program trusts for portals in this run.
    [[ -n $portal_url ]] && export KAVRELKEY_CA_FILE=$DEMO/pki/portal.pem
    python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$DEMO/www" >/dev/null 2>&1 &
    server=$!
    say "token \"$LABEL\": user PIN $PIN, SO PIN/PUK $SO_PIN; demo page http://127.0.0.1:$PORT/"
    [[ -n $portal_url ]] && say "demo portal $portal_url (uploads kept in $DEMO/portal/requests)" ||
      say "the demo portal did not start: the page's bulk-signing button stays off"
    "$APP" "$@"
    ;;
  *) echo "usage: demo-token.sh needed|run BUILD [ARGS]" >&2; exit 2 ;;
esac
