#!/usr/bin/env bash
# CI's signing key, in GNUPGHOME (build/ci-gnupg unless set): made with a one-day expiry when
# there is none that can still sign, and its fingerprint written to build/ci-signer, which every
# stage that signs or checks a signature reads:
#   .ci/stages/signing-key.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
export GNUPGHOME=${GNUPGHOME:-$PWD/build/ci-gnupg}
signer="paytools CI <ci@paytools.example.org>"
# A signing key of CI's whose validity is not expired (e), revoked (r) or invalid (i).
usable() {
    gpg --batch --with-colons --list-secret-keys "$signer" 2>/dev/null |
        awk -F : '$1 == "sec" && $2 !~ /[eri]/ && $12 ~ /[sS]/ { found = 1 } END { exit !found }'
}
if ! usable; then
    # An expired key would sign nothing: a new keyring, with one key in it.
    rm -rf "$GNUPGHOME"
    mkdir -p "$GNUPGHOME" && chmod 0700 "$GNUPGHOME"
    gpg --batch --passphrase '' --quick-generate-key "$signer" ed25519 sign 1d
    usable || { echo "signing-key: gpg made no key that can sign" >&2; exit 1; }
fi
fingerprint=$(fingerprint_of "$signer")
echo "$fingerprint" >build/ci-signer
echo "signing-key: $signer, $fingerprint"
