#!/usr/bin/env bash
# No private key or key bundle among the committed files: every key the tests
# and harnesses use is made when they are built or run.
#   committed_keys_test.sh SOURCE_DIR SCRATCH
# First shows on keys made here that each form is recognised, then looks at
# what git tracks (skipped outside a git checkout).
set -euo pipefail
src=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

BUNDLE_NAMES='\.(p12|pfx|jks|keystore|key|p8|pk8)$'
# (written so that this file does not match itself)
PEM_KEY='-----BEGIN ([A-Z0-9]+ )*PRIVATE KEY-----|minisign encrypted secret[ ]key'

# holds_key FILE: a private key (PEM; DER, PKCS#8 encrypted or not) or a
# PKCS#12 bundle, by its content. openssl looks only at binary files.
holds_key() {
  grep -qaE -- "$PEM_KEY" "$1" && return 0
  grep -qI . "$1" && return 1
  openssl pkey -inform DER -in "$1" -noout -passin pass: 2>/dev/null && return 0
  # EncryptedPrivateKeyInfo: SEQUENCE { SEQUENCE { OBJECT PBES2 or pbeWith... } OCTET STRING }
  # PKCS#12: SEQUENCE { INTEGER 3, SEQUENCE { OBJECT pkcs7-data ... } ... }
  openssl asn1parse -inform DER -in "$1" 2>/dev/null | head -4 | awk '
    NR == 3 && /d=2 .*OBJECT *:(PBES2|pbeWith|PBE-)/ { found = 1 }
    NR == 2 && /d=1 .*INTEGER *:03$/ { version3 = 1 }
    NR == 4 && /d=2 .*OBJECT *:pkcs7-data$/ && version3 { found = 1 }
    END { exit !found }'
}

self_check() {
  cd "$scratch"
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem
  openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
  openssl pkey -in rsa.pem -traditional -out rsa-traditional.pem
  openssl pkey -in rsa.pem -outform DER -out rsa.der
  openssl pkcs8 -topk8 -in ec.pem -passout pass:secret -outform DER -out ec-encrypted.der
  openssl pkcs8 -topk8 -in rsa.pem -passout pass:secret -out rsa-encrypted.pem
  openssl req -new -x509 -key rsa.pem -subj /CN=self-check -days 1 -out cert.pem
  openssl x509 -in cert.pem -outform DER -out cert.der
  openssl pkcs12 -export -in cert.pem -inkey rsa.pem -passout pass:secret -out bundle.data
  openssl pkey -in rsa.pem -pubout -out public.pem
  openssl pkey -in rsa.pem -pubout -outform DER -out public.der
  minisign -G -W -f -p minisign.pub -s minisign.key >/dev/null
  printf 'KavrelKey\n' > signed.txt
  openssl cms -sign -binary -in signed.txt -signer cert.pem -inkey rsa.pem -outform DER -out signed.p7s
  local file
  for file in rsa.pem ec.pem rsa-traditional.pem rsa.der ec-encrypted.der rsa-encrypted.pem bundle.data minisign.key; do
    holds_key "$file" || fail "the check misses the key in $file"
  done
  for file in cert.pem cert.der public.pem public.der signed.p7s signed.txt minisign.pub; do
    ! holds_key "$file" || fail "the check takes $file for a key"
  done
  cd - >/dev/null
}

committed_files() {
  local file
  while IFS= read -r -d '' file; do
    [[ -f $src/$file ]] || continue
    if [[ $file =~ $BUNDLE_NAMES ]]; then fail "committed key file by its name: $file"; fi
    if holds_key "$src/$file"; then fail "committed private key or key bundle: $file"; fi
  done < <(git -C "$src" ls-files -z)
}

self_check
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  committed_files
else
  echo "not a git checkout: only the self-check ran"
  ((failures == 0)) && exit 77
fi
((failures == 0))
