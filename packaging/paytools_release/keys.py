"""OpenPGP keys as gpg lists them (--with-colons), and what the release tools ask of gpg."""

import dataclasses
import datetime
import subprocess

from .errors import Refusal


@dataclasses.dataclass
class Key:
    """A primary key or a subkey: its fingerprint, validity letter, dates and capabilities."""

    fingerprint: str
    validity: str  # gpg's: r revoked, e expired, i invalid, d disabled, else usable
    created: int
    expires: int  # 0: never
    capabilities: str  # the key's own: lower case letters
    subkeys: list = dataclasses.field(default_factory=list)
    user_ids: list = dataclasses.field(default_factory=list)  # a primary key's

    @property
    def revoked(self):
        return self.validity == "r"

    @property
    def expired(self):
        return self.validity == "e"

    @property
    def usable(self):
        return self.validity not in ("r", "e", "i", "d")

    def lasts_until(self, moment):
        """Whether it is usable and will not expire before MOMENT (seconds since the epoch)."""
        return self.usable and (self.expires == 0 or self.expires > moment)

    def all_fingerprints(self):
        return {self.fingerprint} | {subkey.fingerprint for subkey in self.subkeys}


def day(timestamp):
    """The UTC day of TIMESTAMP (seconds since the epoch, a number or its digits), as YYYY-MM-DD."""
    return datetime.datetime.fromtimestamp(int(timestamp), datetime.timezone.utc).date().isoformat()


def parse_listing(text):
    """The primary keys, with their subkeys, of a `gpg --with-colons --fixed-list-mode` listing."""
    keys = []
    current = None
    for line in text.splitlines():
        field = line.split(":")
        kind = field[0]
        if kind in ("pub", "sub", "sec", "ssb"):
            current = Key(
                fingerprint="",
                validity=field[1],
                created=int(field[5] or 0),
                expires=int(field[6] or 0),
                capabilities="".join(c for c in field[11] if c.islower()) if len(field) > 11 else "",
            )
            if kind in ("pub", "sec"):
                keys.append(current)
            elif keys:
                keys[-1].subkeys.append(current)
        elif kind == "fpr" and current is not None and not current.fingerprint:
            current.fingerprint = field[9].upper()
        elif kind == "uid":
            if keys and len(field) > 9:
                keys[-1].user_ids.append(field[9])
            current = None  # an fpr line after a uid belongs to no key of ours
    return keys


def gpg(*arguments, data=None, home=None, options=()):
    """gpg's standard output for ARGUMENTS, in batch mode, on HOME's keyring when named (else
    GNUPGHOME's), after OPTIONS, which its refusal does not name; Refusal with its message on
    failure."""
    home_option = ["--homedir", str(home)] if home else []
    run = subprocess.run(["gpg", "--batch", "--no-tty", *home_option, *options, *arguments], input=data, capture_output=True)
    if run.returncode != 0:
        message = run.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Refusal(f"gpg {' '.join(arguments[:2])}: " + (message[-1] if message else f"exit status {run.returncode}"))
    return run.stdout


def listed(fingerprint, *, home=None):
    """The primary key FINGERPRINT in gpg's keyring, or None when it has none."""
    try:
        listing = gpg("--with-colons", "--fixed-list-mode", "--list-keys", fingerprint, home=home)
    except Refusal:
        return None
    for key in parse_listing(listing.decode()):
        if key.fingerprint == fingerprint.upper():
            return key
    return None


def shown(keyring_bytes):
    """The primary keys of a keyring file's bytes, as gpg shows them without importing them."""
    return parse_listing(gpg("--with-colons", "--fixed-list-mode", "--show-keys", data=keyring_bytes).decode())


def export(fingerprints, *, armor=False, drop_revoked_subkeys=False, minimal=True, home=None):
    """The keys FINGERPRINTS, in that order; minimal unless asked, which leaves out expired
    subkeys too, and gpgv could then not say that a signature is by an expired one."""
    options = ["--export-options", "export-minimal"] if minimal else []
    if drop_revoked_subkeys:
        options += ["--export-filter", "drop-subkey=revoked -t"]
    if armor:
        options.append("--armor")
    return gpg(*options, "--export", *fingerprints, home=home)


def sign(path, key, output, *, clear=False, armor=True, home=None, options=()):
    """Signs PATH with KEY (`FINGERPRINT!` for one subkey exactly) into OUTPUT; OPTIONS are
    gpg's too (--faked-system-time for a test's signature made at another moment)."""
    mode = ["--clearsign"] if clear else ["--detach-sign"] + (["--armor"] if armor else [])
    gpg("--yes", "--local-user", key, "--digest-algo", "SHA512", *mode, "--output", str(output), str(path), home=home, options=options)
