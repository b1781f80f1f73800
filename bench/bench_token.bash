# A private SoftHSM token "bench" (PIN 1234) holding the test PKI's user key
# and certificate under id 01. Needs BUILD, WORK and PKI; sets SOFTHSM2_CONF,
# MODULE and SERIAL. Token records name only drivers found beside the
# program, so SoftHSM's module is linked into the benchmarks' driver folder.
export SOFTHSM2_CONF=$WORK/softhsm2.conf
mkdir -p "$WORK/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$WORK/tokens" > "$SOFTHSM2_CONF"
mkdir -p "$BUILD/bench/pkcs11-drivers"
ln -sf /usr/lib/softhsm/libsofthsm2.so "$BUILD/bench/pkcs11-drivers/libsofthsm2.so"
MODULE=$BUILD/bench/pkcs11-drivers/libsofthsm2.so
softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 1234 >/dev/null
SERIAL=$(softhsm2-util --show-slots | awk '/Serial number:/ {s=$3} /Label: *bench *$/ {print s; exit}')
softhsm2-util --import "$PKI/user.key" --token bench --label signer --id 01 --pin 1234 >/dev/null
pkcs11-tool --module "$MODULE" --token-label bench --login --pin 1234 --write-object "$PKI/user.der" \
  --type cert --id 01 --label signer >/dev/null 2>&1
