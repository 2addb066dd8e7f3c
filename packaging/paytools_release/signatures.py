"""The one judge of an OpenPGP signature: gpgv's status lines, read as Debian 12's apt reads them.

gpgv exits 0 and says "Good signature" for a signature by a revoked or expired subkey too, so
its exit status tells nothing. A signature is taken only where gpgv says both GOODSIG and
VALIDSIG, by a key whose primary fingerprint is one of those accepted, and nothing worse.
"""

import dataclasses
import subprocess
import tempfile
from pathlib import Path

from . import keys
from .errors import Refusal


@dataclasses.dataclass(frozen=True)
class Signer:
    key: str  # the (sub)key that made the signature
    primary: str  # its primary key


def judge(status, accepted):
    """The Signer that gpgv's STATUS output (bytes or text) names, or Refusal saying why not."""
    if isinstance(status, bytes):
        status = status.decode("utf-8", "replace")
    accepted = {fingerprint.upper() for fingerprint in accepted}
    named = " or ".join(sorted(accepted)) or "no key"
    good = valid = None
    expired_on = None
    for line in status.splitlines():
        field = line.split()
        if len(field) < 2 or field[0] != "[GNUPG:]":
            continue
        word = field[1]
        key = field[2] if len(field) > 2 else "?"
        if word == "KEYEXPIRED" and len(field) > 2:
            expired_on = keys.day(field[2])
        elif word == "BADSIG":
            raise Refusal(f"a bad signature by {key}: what it signs changed after it was signed")
        elif word == "ERRSIG":
            code = field[7] if len(field) > 7 else "?"
            if code == "9":
                raise Refusal(f"signed by {key}, which is not a key of {named}")
            raise Refusal(f"a signature by {key} that gpgv cannot check (error {code})")
        elif word == "EXPSIG":
            raise Refusal(f"a signature by {key} that has expired")
        elif word == "EXPKEYSIG":
            raise Refusal(f"signed by {key}, a key that expired" + (f" on {expired_on}" if expired_on else ""))
        elif word == "REVKEYSIG":
            raise Refusal(f"signed by a revoked key {key}")
        elif word == "GOODSIG":
            good = key
        elif word == "VALIDSIG":
            primary = field[11].upper() if len(field) > 11 else ""
            if primary not in accepted:
                raise Refusal(f"signed by {field[2]}, whose primary key is {primary or 'not known'}, not {named}")
            valid = Signer(field[2].upper(), primary)
    if good is None or valid is None:
        raise Refusal("no good signature (GOODSIG and VALIDSIG) that gpgv could check")
    return valid


def verify(signature, data, keyring, accepted):
    """The Signer of SIGNATURE (a path; DATA None for a clearsigned file) among the keys of the
    file KEYRING whose primary fingerprints are ACCEPTED; Refusal otherwise."""
    command = ["gpgv", "--status-fd", "1", "--keyring", str(Path(keyring).resolve()), str(signature)]
    if data is not None:
        command.append(str(data))
    # gpgv writes a trustdb-less home of its own; a home of its own keeps it off the caller's.
    with tempfile.TemporaryDirectory() as home:
        run = subprocess.run(command, capture_output=True, env={"GNUPGHOME": home, "PATH": "/usr/bin:/bin"})
    return judge(run.stdout, accepted)
