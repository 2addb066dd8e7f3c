"""The keyring package paytools-archive-keyring, built from packaging/keyring/ with debhelper.

The source package holds neither the keys nor a changelog: each build drops the keyring in and
writes a changelog of one entry naming the keys, whose date is the build's SOURCE_DATE_EPOCH.
The same inputs give the same .deb, whatever folder or clock it is built in.
"""

import datetime
import email.utils
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from debian import changelog, deb822
from debian.debian_support import Version

from .errors import Refusal

PACKAGE = "paytools-archive-keyring"
SOURCE = Path(__file__).resolve().parent.parent / "keyring"


def _maintainer(control):
    with open(control, encoding="utf-8") as file:
        source = next(deb822.Deb822.iter_paragraphs(file), None)
    if source is None or "Maintainer" not in source:
        raise Refusal(f"{control}: no Maintainer in its source paragraph")
    return source["Maintainer"]


def _changelog(version, when, fingerprints, maintainer):
    log = changelog.Changelog()
    log.new_block(
        package=PACKAGE,
        version=version,
        distributions="stable",
        urgency="medium",
        author=maintainer,
        date=email.utils.format_datetime(when),
    )
    log.add_change("")
    log.add_change("  * The keys that apt accepts for the repository:")
    for fingerprint in fingerprints:
        log.add_change(f"    {fingerprint}")
    log.add_change("")
    return str(log)


def _check(keyring, version, when, fingerprints):
    if not keyring.is_file() or keyring.stat().st_size == 0:
        raise Refusal(f"{keyring}: no keyring there, or an empty one")
    try:
        parsed = Version(version)
    except ValueError as error:
        raise Refusal(f"{PACKAGE}: {version!r} is not a Debian version: {error}") from None
    # A native package's version has no Debian revision.
    if parsed.debian_revision is not None:
        raise Refusal(f"{PACKAGE}: {version} has a Debian revision, which a native package has not")
    if when.tzinfo is None or when.utcoffset() != datetime.timedelta(0):
        raise Refusal(f"{PACKAGE}: the changelog's date {when} is not in UTC")
    if not fingerprints:
        raise Refusal(f"{PACKAGE}: no keys to name in the changelog")
    for fingerprint in fingerprints:
        if not re.fullmatch(r"[0-9A-F]{40}", fingerprint):
            raise Refusal(f"{PACKAGE}: {fingerprint!r} is not a key's full fingerprint (40 hex digits, upper case)")
    return parsed


def _first_error(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in lines:
        if ": error: " in line:
            return line
    return lines[-1] if lines else "no output"


def build(keyring: Path, version: str, when: datetime.datetime, fingerprints: list, out_dir: Path) -> Path:
    """Build paytools-archive-keyring VERSION carrying KEYRING, its changelog dated WHEN (UTC)
    and naming FINGERPRINTS, and move the .deb into OUT_DIR: its path."""
    parsed = _check(keyring, version, when, fingerprints)
    deb_name = f"{PACKAGE}_{parsed.upstream_version}_all.deb"  # as dpkg names it: no epoch
    with tempfile.TemporaryDirectory(prefix=f"{PACKAGE}.") as scratch:
        tree = Path(scratch) / PACKAGE
        shutil.copytree(SOURCE, tree, symlinks=True)
        shutil.copyfile(keyring, tree / f"{PACKAGE}.pgp")
        (tree / "debian" / "changelog").write_text(
            _changelog(version, when, fingerprints, _maintainer(tree / "debian" / "control")),
            encoding="utf-8",
        )
        # dpkg-deb keeps a file's time when it is older than SOURCE_DATE_EPOCH: every file
        # gets the changelog's, so the checkout's and the keyring's own times do not show.
        stamp = when.timestamp()
        for path in [tree, *tree.rglob("*")]:
            os.utime(path, (stamp, stamp), follow_symlinks=False)
        # SOURCE_DATE_EPOCH is the changelog's, never the caller's; nothing else of the
        # caller's build settings reaches the build.
        environment = {
            name: value
            for name, value in os.environ.items()
            if name != "SOURCE_DATE_EPOCH" and not name.startswith(("DEB_", "DH_"))
        }
        environment["LC_ALL"] = "C.UTF-8"
        try:
            subprocess.run(
                ["dpkg-buildpackage", "--build=all", "--no-sign"],
                cwd=tree,
                env=environment,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                errors="replace",
                check=True,
            )
        except FileNotFoundError:
            raise Refusal(f"{PACKAGE}: no dpkg-buildpackage: install dpkg-dev and debhelper") from None
        except subprocess.CalledProcessError as error:
            # One line says why; the whole output goes with it, for whoever prints notes.
            refusal = Refusal(
                f"{PACKAGE} {version}: dpkg-buildpackage failed (exit status {error.returncode}): "
                + _first_error(error.output)
            )
            refusal.add_note(error.output)
            raise refusal from None
        built = Path(scratch) / deb_name
        if not built.is_file():
            raise Refusal(f"{PACKAGE} {version}: dpkg-buildpackage made no {deb_name}")
        out_dir.mkdir(parents=True, exist_ok=True)
        target = out_dir / deb_name
        shutil.move(built, target)
    return target
