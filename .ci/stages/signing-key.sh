#!/usr/bin/env bash
# CI's signing key, in the keyring build/ci-gnupg that CI alone uses: made, with the keyring
# made anew, where there is none that will still sign for 15 days. Prints its fingerprint, which
# the stages that sign a release or pin its signer take:
#   .ci/stages/signing-key.sh
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=packaging/lib.sh
source packaging/lib.sh
export GNUPGHOME=$PWD/build/ci-gnupg
signer="paytools CI <ci@paytools.example.org>"
# Every secret key of the keyring, not a search for the signer, which fails alike when there is
# no such key and when gpg cannot read the keyring. Only the first calls for a new key: a key
# made for a keyring gpg could not read would not be the signer of releases signed earlier,
# whom later stages pin.
secret_keys() {
    gpg --batch --with-colons --list-secret-keys ||
        { echo "signing-key: gpg cannot list the keys of build/ci-gnupg (above); it is left as it is" >&2; return 1; }
}
# A signing key of CI's that is not expired (e), revoked (r) or invalid (i), and will not expire
# within 15 days: a run that signs a release and checks it later must find the same key, and
# packaging/repository.py takes only a key that outlives the Release it signs (14 days).
usable() { # LISTING
    awk -F : -v signer="$signer" -v soon="$(($(date +%s) + 15 * 86400))" '
        $1 == "sec" { good = $2 !~ /[eri]/ && $12 ~ /[sS]/ && ($7 == "" || $7 > soon) }
        $1 == "uid" && $10 == signer && good { found = 1 }
        END { exit !found }' <<<"$1"
}
listing=
[[ ! -d $GNUPGHOME ]] || listing=$(secret_keys)
if ! usable "$listing"; then
    # A key about to expire would fail the checks of what it signed: a new keyring, one key.
    rm -rf "$GNUPGHOME"
    mkdir -p "$GNUPGHOME" && chmod 0700 "$GNUPGHOME"
    gpg --batch --passphrase '' --quick-generate-key "$signer" ed25519 sign 30d >&2
    listing=$(secret_keys)
    usable "$listing" || { echo "signing-key: gpg made no key that can sign" >&2; exit 1; }
fi
fingerprint_of "$signer"
