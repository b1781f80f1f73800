#!/usr/bin/env bash
# Makes the throwaway test PKI in OUTDIR (once; later calls find it ready):
#   root      self-signed national root
#   natca     national issuing CA (under root)
#   inter     intermediate CA (under natca)
#   subca     issuing sub-CA of the users (under inter), with an `openssl ca` database
#   user      user certificate under subca (user.key is PKCS#8, user.p12 password "test")
#   ocsp      OCSP signer under subca (OCSPSigning usage)
#   subca.crl.pem  an empty CRL of subca
#   chain.pem      subca, inter, natca, root: the trusted CA list in its order
# Each NAME has NAME.key and NAME.pem (and NAME.der).
#
#   make_pki.sh OUTDIR
#   make_pki.sh issue OUTDIR NAME SUBJECT [EXT_SECTION [ISSUER [EXTRA_EXT_FILE]]]
#       issues one more certificate (default section "user", issuer "subca");
#       EXTRA_EXT_FILE holds extra extension lines (e.g. authorityInfoAccess).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CNF=$HERE/pki.cnf

serial() { openssl rand -hex 8; }

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

# sign NAME SUBJECT SECTION ISSUER [EXTRA_EXT_FILE]
sign() {
  local name=$1 subj=$2 section=$3 issuer=$4 extra=${5:-}
  local ext; ext=$(mktemp)
  sed -n "/^\[ $section \]/,/^\[/p" "$CNF" | sed '1d;/^\[/d' > "$ext"
  [[ -n $extra ]] && cat "$extra" >> "$ext"
  key "$name"
  openssl req -new -key "$name.key" -subj "$subj" -utf8 -out "$name.csr" -config "$CNF"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" \
    -set_serial "0x$(serial)" -days 3650 -sha256 -extfile "$ext" -out "$name.pem" 2>/dev/null
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
  # Record it in the sub-CA's database so `openssl ca -revoke` knows it.
  if [[ $issuer == subca && -f index.txt ]]; then
    local s end
    s=$(openssl x509 -in "$name.pem" -noout -serial | cut -d= -f2)
    end=$(openssl x509 -in "$name.pem" -noout -enddate -dateopt iso_8601 2>/dev/null | cut -d= -f2 || true)
    printf 'V\t%s\t\t%s\tunknown\t%s\n' "$(date -u -d "${end:-+10 years}" +%y%m%d%H%M%SZ 2>/dev/null || echo 360101000000Z)" \
      "$s" "$subj" >> index.txt
  fi
  rm -f "$name.csr" "$ext"
}

make_all() {
  local out=$1
  mkdir -p "$out"
  cd "$out"
  export KK_CA_DIR=$PWD
  key root
  openssl req -new -x509 -key root.key -subj "/C=MN/O=Test National PKI/CN=Test National Root CA" \
    -days 7300 -sha256 -set_serial "0x$(serial)" -extensions ca_root -config "$CNF" -out root.pem
  openssl x509 -in root.pem -outform DER -out root.der
  sign natca "/C=MN/O=Test National PKI/CN=Test National Issuing CA" ca_sub root
  sign inter "/C=MN/O=Test Trust Services/CN=Test Intermediate CA" ca_sub natca
  sign subca "/C=MN/O=Test Trust Services/CN=Test Issuing Sub-CA" ca_sub inter
  mkdir -p newcerts
  : > index.txt
  echo 1000 > crlnumber
  echo 1000 > serial
  sign user "/C=MN/O=Test Org/CN=Test User/serialNumber=AA00112233" user subca
  sign ocsp "/C=MN/O=Test Trust Services/CN=Test OCSP Responder" ocsp_signer subca
  openssl pkcs12 -export -inkey user.key -in user.pem -certfile subca.pem -passout pass:test -out user.p12
  openssl ca -config "$CNF" -gencrl -out subca.crl.pem 2>/dev/null
  cat subca.pem inter.pem natca.pem root.pem > chain.pem
  touch .ready
}

if [[ ${1:-} == issue ]]; then
  out=$2; shift 2
  cd "$out"
  export KK_CA_DIR=$PWD
  sign "$1" "$2" "${3:-user}" "${4:-subca}" "${5:-}"
  exit 0
fi

out=${1:?usage: make_pki.sh OUTDIR}
mkdir -p "$(dirname "$out")"
exec 9>"$out.lock"
flock 9
[[ -f $out/.ready ]] && exit 0
rm -rf "$out"
make_all "$out"
