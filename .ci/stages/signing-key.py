#!/usr/bin/python3
"""CI's signing key, in the keyring build/ci-gnupg that CI alone uses: made, with the keyring
made anew, where there is none that will still sign for 15 days. Prints its fingerprint, which
the stages that sign a release or pin its signer take:

    .ci/stages/signing-key.py

A run that signs a release and checks it later must find the same key, and
packaging/repository.py takes only a key that outlives the Release it signs (14 days): so a key
with less than 15 days left is replaced. A keyring that gpg cannot list stops it with gpg's
message, left as it is: a key made for a keyring gpg could not read would not be the signer of
releases signed earlier, whom later stages pin.
"""

import os
import shutil
import sys
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(CHECKOUT / "packaging"))

from paytools_release import keys  # noqa: E402
from paytools_release.errors import Refusal  # noqa: E402

SIGNER = "paytools CI <ci@paytools.example.org>"
HOME = CHECKOUT / "build" / "ci-gnupg"


def usable():
    """CI's key among the secret keys of the keyring, if one can sign for 15 days more."""
    soon = time.time() + 15 * 86400
    listing = keys.gpg("--with-colons", "--fixed-list-mode", "--list-secret-keys").decode()
    for key in keys.parse_listing(listing):
        if SIGNER in key.user_ids and "s" in key.capabilities and key.lasts_until(soon):
            return key
    return None


def main():
    os.environ["GNUPGHOME"] = str(HOME)
    try:
        key = usable() if HOME.is_dir() else None
        if key is None:
            shutil.rmtree(HOME, ignore_errors=True)
            HOME.mkdir(mode=0o700, parents=True)
            keys.gpg("--passphrase", "", "--quick-generate-key", SIGNER, "ed25519", "sign", "30d")
            key = usable()
            if key is None:
                raise Refusal("gpg made no key that can sign")
    except Refusal as error:
        print(f"signing-key: {error}", file=sys.stderr)
        return 1
    print(key.fingerprint)
    return 0


if __name__ == "__main__":
    sys.exit(main())
