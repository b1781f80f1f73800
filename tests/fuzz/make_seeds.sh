#!/usr/bin/env bash
# Regenerates the fuzzing fixtures (tests/fuzz/fixtures) and the valid seeds
# of each harness (tests/fuzz/<name>/) with openssl, minisign, qpdf and
# ImageMagick. The output is committed, the private keys are not (the PDF
# harness's signer is made by the build); run this only to change it, since
# new keys make every signed seed new too.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
FIX=$HERE/fixtures
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$FIX"
cd "$WORK"

# --- a two-level PKI: CA and a leaf with OCSP and CRL addresses ---
cat > pki.cnf <<'CNF'
[ req ]
distinguished_name = dn
[ dn ]
[ ca ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ leaf ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,nonRepudiation
authorityInfoAccess = OCSP;URI:http://127.0.0.1:9/ocsp
crlDistributionPoints = URI:http://127.0.0.1:9/fuzz.crl
authorityKeyIdentifier = keyid
[ ca_db ]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 36500
CNF
: > index.txt; echo 01 > crlnumber
openssl req -new -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=MN/O=Fuzz PKI/CN=Fuzz CA" \
  -days 36500 -sha256 -set_serial 1 -extensions ca -config pki.cnf -out ca.pem 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -config pki.cnf -utf8 \
  -subj "/C=MN/O=Fuzz Org/OU=Тест/CN=Fuzz User/serialNumber=AA00112233/emailAddress=user@example.org" \
  -out leaf.csr 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x1234abcd -days 36500 -sha256 \
  -extfile pki.cnf -extensions leaf -out leaf.pem 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out ec.key
openssl req -new -x509 -key ec.key -subj "/CN=ec  Self  Signed/O=fuzz" -days 36500 -out ec.pem 2>/dev/null
for n in ca leaf ec; do openssl x509 -in $n.pem -outform DER -out $n.der; done
cp ca.der leaf.der "$FIX/"
printf 'KavrelKey fuzz input\n' > "$FIX/signed.txt"

seeds() { mkdir -p "$HERE/$1/seeds"; }

# --- DER reader and verify: detached CMS of the fixed file ---
seeds der_reader; seeds verify
openssl cms -sign -binary -noattr -nosmimecap -md sha256 -in "$FIX/signed.txt" -signer leaf.pem -inkey leaf.key \
  -outform DER -out "$HERE/verify/seeds/detached.p7s"
openssl cms -sign -binary -nosmimecap -md sha256 -in "$FIX/signed.txt" -signer leaf.pem -inkey leaf.key \
  -certfile ca.pem -outform DER -out "$HERE/verify/seeds/with_attrs_and_chain.p7s"
cp "$HERE/verify/seeds/detached.p7s" "$HERE/der_reader/seeds/cms.der"
cp leaf.der "$HERE/der_reader/seeds/cert.der"

# --- certificates ---
seeds cert_info
cp ca.der leaf.der ec.der "$HERE/cert_info/seeds/"

# --- name keys: subject names, and certificates for the chain walk ---
seeds name_key
python3 - leaf.der ca.der ec.der "$HERE/name_key/seeds" <<'PY'
import sys
def tlv(b, i):
    tag, n = b[i], b[i + 1]; i += 2
    if n & 0x80:
        k = n & 0x7f; n = int.from_bytes(b[i:i + k], 'big'); i += k
    return tag, i, i + n
for path in sys.argv[1:-1]:
    b = open(path, 'rb').read()
    _, s, _ = tlv(b, 0)             # Certificate
    _, s, e = tlv(b, s)             # TBSCertificate
    fields, i = [], s
    while i < e:
        tag, cs, ce = tlv(b, i); fields.append((tag, i, ce)); i = ce
    if fields[0][0] == 0xa0: fields = fields[1:]
    _, a, z = fields[4]             # serial, sigalg, issuer, validity, subject
    open(sys.argv[-1] + '/' + path.replace('.der', '_subject.der'), 'wb').write(b[a:z])
PY

# --- OCSP responses for the leaf, signed by the CA ---
seeds ocsp
openssl ocsp -issuer ca.pem -cert leaf.pem -no_nonce -reqout req.der
printf 'V\t991231235959Z\t\t1234ABCD\tunknown\t/CN=Fuzz User\n' > index.txt
openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin req.der -ndays 36500 \
  -respout "$HERE/ocsp/seeds/good.der" 2>/dev/null
printf 'R\t991231235959Z\t200101000000Z,keyCompromise\t1234ABCD\tunknown\t/CN=Fuzz User\n' > index.txt
openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin req.der -ndays 36500 \
  -respout "$HERE/ocsp/seeds/revoked.der" 2>/dev/null
printf '\x30\x03\x0a\x01\x06' > "$HERE/ocsp/seeds/unauthorized.der"

# --- CRLs of the CA: empty, and revoking the leaf ---
seeds crl
: > index.txt
openssl ca -config pki.cnf -name ca_db -keyfile ca.key -cert ca.pem -gencrl -outdir . -out e.pem 2>/dev/null
openssl crl -in e.pem -outform DER -out "$HERE/crl/seeds/empty.der"
printf 'R\t991231235959Z\t200101000000Z,keyCompromise\t1234ABCD\tunknown\t/CN=Fuzz User\n' > index.txt
openssl ca -config pki.cnf -name ca_db -keyfile ca.key -cert ca.pem -gencrl -out r.pem 2>/dev/null
openssl crl -in r.pem -outform DER -out "$HERE/crl/seeds/revoked.der"

# --- minisign: signatures over the fixed file ---
seeds minisign
minisign -G -W -f -p ms.pub -s ms.key >/dev/null
cp ms.pub "$FIX/minisign.pub"
minisign -S -s ms.key -m "$FIX/signed.txt" -x "$HERE/minisign/seeds/prehashed.minisig" \
  -t "file:signed.txt version:3.1.0" >/dev/null
minisign -S -l -s ms.key -m "$FIX/signed.txt" -x "$HERE/minisign/seeds/legacy.minisig" -t "legacy" >/dev/null 2>&1 ||
  true
base64 -w0 "$HERE/minisign/seeds/prehashed.minisig" > "$HERE/minisign/seeds/prehashed.minisig.b64"
cp ms.pub "$HERE/minisign/seeds/public_key.txt"

# --- PDF: classic table, cross-reference stream, an incremental update ---
seeds pdf
python3 - "$WORK/classic.pdf" <<'PY'
import sys
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 200 200] >>",
        b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Rotate 90 >>",
        b"<< /Length 18 >>\nstream\n0 0 m 100 100 l S\nendstream",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] >>"]
out = bytearray(b"%PDF-1.4\n"); offs = []
for n, body in enumerate(objs, 1):
    offs.append(len(out)); out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for o in offs: out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
open(sys.argv[1], "wb").write(out)
PY
cp classic.pdf "$HERE/pdf/seeds/classic.pdf"
qpdf --object-streams=generate --compress-streams=n classic.pdf "$HERE/pdf/seeds/xref_stream.pdf"
{ cat classic.pdf; printf '6 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [] >> >>\nendobj\n'; } > upd.pdf
python3 - upd.pdf <<'PY'
import sys, re
b = open(sys.argv[1], "rb").read()
prev = int(re.findall(rb"startxref\n(\d+)", b)[0]); at = b.rindex(b"6 0 obj")
x = len(b)
b += b"xref\n0 1\n0000000000 65535 f \n6 1\n%010d 00000 n \ntrailer\n<< /Size 7 /Root 6 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (at, prev, x)
open(sys.argv[1], "wb").write(b)
PY
cp upd.pdf "$HERE/pdf/seeds/incremental.pdf"

# --- stamp pictures ---
seeds stamp
convert -size 3x2 xc:'rgba(255,0,0,0.5)' "$HERE/stamp/seeds/rgba.png"
convert -size 4x4 xc:gray50 -depth 16 "$HERE/stamp/seeds/gray16.png"
convert -size 5x3 xc:blue -type Palette "PNG8:$HERE/stamp/seeds/seeds/palette.png"
convert -size 9x9 gradient: -interlace PNG "$HERE/stamp/seeds/interlaced.png"
convert -size 8x8 gradient:red-blue -quality 80 "$HERE/stamp/seeds/baseline.jpg"
convert -size 8x8 gradient: -colorspace Gray -interlace JPEG "$HERE/stamp/seeds/progressive_gray.jpg"
convert -size 4x4 xc:cyan -colorspace CMYK "$HERE/stamp/seeds/cmyk.jpg"
