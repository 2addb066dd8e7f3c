#!/usr/bin/env bash
# CI's signing key, in GNUPGHOME (build/ci-gnupg unless set): made with a one-day expiry when
# there is none that can still sign. Prints its fingerprint, which every stage that signs or
# checks a signature takes:
#   .ci/stages/signing-key.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
export GNUPGHOME=${GNUPGHOME:-$PWD/build/ci-gnupg}
signer="paytools CI <ci@paytools.example.org>"
# A signing key of CI's that is not expired (e), revoked (r) or invalid (i), and will not expire
# within the next two hours, which a run that signs and then checks takes at the most.
usable() {
    gpg --batch --with-colons --list-secret-keys "$signer" 2>/dev/null |
        awk -F : -v soon="$(($(date +%s) + 7200))" '$1 == "sec" && $2 !~ /[eri]/ && $12 ~ /[sS]/ &&
            ($7 == "" || $7 > soon) { found = 1 } END { exit !found }'
}
if ! usable; then
    # An expired key would sign nothing: a new keyring, with one key in it.
    rm -rf "$GNUPGHOME"
    mkdir -p "$GNUPGHOME" && chmod 0700 "$GNUPGHOME"
    gpg --batch --passphrase '' --quick-generate-key "$signer" ed25519 sign 1d >&2
    usable || { echo "signing-key: gpg made no key that can sign" >&2; exit 1; }
fi
fingerprint_of "$signer"
