#!/usr/bin/python3
"""Publishes the project's signed releases as a signed apt and dnf repository, which a web
server serves as it stands at URL:

    packaging/repository.py --sign FINGERPRINT [--trust FINGERPRINT]... --url URL [--allow-http]
        REPO_DIR RELEASE_DIR...

Every run is given every release that the repository is to offer (the weekly re-sign is the
same command again) and builds the whole repository anew from them: the served tree is never
trusted. Each RELEASE_DIR (packaging/release.sh's folder, or any of its files with a
SHA256SUMS of just those) must be signed by a --sign or --trust key, neither revoked nor
expired, and hold nothing that SHA256SUMS does not list but signatures; it is copied, checked
while it is copied, and only the copy is read. Only the project's own packages are published,
each under the name its own fields give, and none that places a file where apt's or dnf's trust
is decided or takes over a package outside the project.

Of the previous repository a run reads only: the keyring users hold (the --sign key's signing
subkey must be in it, and every key in it named, or unusable, or handed over from); its
Packages and Sources (a published version keeps its bytes; the keyring package keeps its
version while its bytes are the same, and its version never goes back); its .rpms (one signed
before is served again only if its header is the release's and its signature the --sign
key's, so that its signature does not change every run); and the indexes its Release lists,
each kept for a reader of the previous InRelease only under the hash it has. None of it is
published for what it says, and no key it names vouches for anything.

REPO_DIR is a symbolic link to the folder of the last run, .NAME.gen.XXXXXXXX beside it; a run
builds the next one there and switches the link with one rename, holding the lock .NAME.lock:
stopped at any moment, REPO_DIR is the whole old or the whole new repository. It holds:
  debian/            apt-ftparchive's repository: suite stable, component main, the .debs of the
                     released architectures, the source packages, paytools-archive-keyring;
                     InRelease and Release.gpg valid for 14 days; every index by each hash its
                     Release lists (by-hash/), the previous run's too
  rpm/BASEARCH/      createrepo_c's repository per CPU, as dnf names it: the .rpms signed with
                     rpmsign, repomd.xml.asc; repodata/ keeps the previous run's files too
  paytools-archive-keyring.pgp, RPM-GPG-KEY-paytools   the --sign and --trust keys, binary and
                     armoured (rpm's without revoked subkeys, which rpm cannot import)
  paytools.sources, paytools.repo   the repository at URL, as README's steps write them
Every refusal is one line on standard error beginning "repository:" and exit status 1, with
REPO_DIR and all beside it as they were, but for the lock file, which a first run that got as
far as taking it leaves (and REPO_DIR's parent folder, which it makes); what stopped runs left
is removed only after the switch. A usage error is exit status 2.
"""

import argparse
import datetime
import errno
import fcntl
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import apt_pkg  # noqa: E402
from debian import deb822  # noqa: E402

from paytools_release import keyring as keyring_package  # noqa: E402
from paytools_release import keys, packages, project, release, signatures, tree  # noqa: E402
from paytools_release.errors import Refusal  # noqa: E402

# A mirror or a man in the middle cannot serve an old snapshot for longer than this; the
# maintainer signs again well within it (docs/releasing.md).
VALID_DAYS = 14
# The weekly re-sign must not wait for ever behind another run.
LOCK_WAIT = 600
KEYRING = "paytools-archive-keyring"
KEYRING_LIMIT = 1 << 20
INDEX_LIMIT = 256 << 20
HASHES = {"MD5Sum": "md5", "SHA1": "sha1", "SHA256": "sha256", "SHA512": "sha512"}
# apt and dnf read the URL line by line: a host, an optional port and a path, nothing that could
# start another line or field.
URL = re.compile(r"(https?)://([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?(/[A-Za-z0-9._~%+-]+)*/?")
FINGERPRINT = re.compile(r"[0-9A-Fa-f]{40}")
TOOLS = {
    "apt-ftparchive": "apt-utils", "createrepo_c": "createrepo-c", "rpmsign": "rpm", "rpmkeys": "rpm",
    "gpg": "gnupg", "gpgv": "gpgv", "dpkg-deb": "dpkg", "dpkg-buildpackage": "dpkg-dev", "dh": "debhelper",
}


class Stopped(BaseException):
    """A signal that stops the run: raised where the run is, so that it cleans up."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def note(message):
    print(f"repository: {message}", flush=True)


def run(*command, cwd=None, env=None):
    """Runs COMMAND; its output is shown only in the Refusal when it fails."""
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True)
    if done.returncode != 0:
        lines = (done.stderr or done.stdout).decode("utf-8", "replace").strip().splitlines()
        raise Refusal(f"{command[0]} failed: " + (lines[-1] if lines else f"exit status {done.returncode}"))
    return done.stdout


def arguments():
    parser = argparse.ArgumentParser(
        prog="packaging/repository.py", allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__.split("\n\n", 1)[0].rstrip(":") + ".", epilog=__doc__.split("\n\n", 2)[2])
    parser.add_argument("--sign", required=True, metavar="FINGERPRINT", help="the key that signs the repository")
    parser.add_argument("--trust", action="append", default=[], metavar="FINGERPRINT",
                        help="a key that users' apt accepts too: the next key, before it signs")
    parser.add_argument("--url", required=True, help="where the repository is served")
    parser.add_argument("--allow-http", action="store_true", help="take an http:// URL")
    parser.add_argument("repo", metavar="REPO_DIR", help="the link that the web server serves, made the first time")
    parser.add_argument("releases", metavar="RELEASE_DIR", nargs="+", help="every release folder the repository offers")
    return parser.parse_args()


def check_url(url, allow_http):
    match = URL.fullmatch(url)
    if not match:
        raise Refusal(f"{url!r}: not a URL of a host, an optional port and a path")
    if match.group(1) != "https" and not allow_http:
        raise Refusal(f"{url}: an http:// URL is taken only with --allow-http")
    return url.rstrip("/")


def check_key(fingerprint, role, valid_until):
    """The primary key FINGERPRINT of gpg's, usable until the Release expires."""
    if not FINGERPRINT.fullmatch(fingerprint):
        raise Refusal(f"{role}: {fingerprint!r} is not a key's full fingerprint (40 hex digits)")
    key = keys.listed(fingerprint)
    if key is None:
        raise Refusal(f"{role}: gpg has no primary key {fingerprint.upper()}")
    if key.revoked:
        raise Refusal(f"{role}: {key.fingerprint} is revoked")
    if key.expired:
        raise Refusal(f"{role}: {key.fingerprint} expired on {keys.day(key.expires)}")
    if not key.lasts_until(valid_until):
        raise Refusal(f"{role}: {key.fingerprint} expires on {keys.day(key.expires)}, before the Release would be valid until {keys.day(valid_until)}")
    return key


def signing_keys(key, valid_until):
    """The (sub)keys of KEY that can sign until the Release expires, the newest first: gpg's own
    choice comes first."""
    usable = [k for k in [key, *key.subkeys] if "s" in k.capabilities and k.lasts_until(valid_until)]
    if not usable:
        raise Refusal(f"--sign: {key.fingerprint} has no signing key that is neither revoked nor expired and lasts until {keys.day(valid_until)}")
    return sorted(usable, key=lambda k: k.created, reverse=True)


def lock_holder(status):
    """Who holds the lock whose file has the stat STATUS, as the kernel says: the lock file is
    never written to, so that a refused run changes nothing beside REPO_DIR."""
    device = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    try:
        with open("/proc/locks", encoding="ascii") as locks:
            for line in locks:
                field = line.split()
                if len(field) > 5 and field[1] == "FLOCK" and field[5] == device:
                    return f"pid {field[4]}"
    except OSError:
        pass
    return "a process this one cannot see"


class Repository:
    """REPO_DIR, the link, and the generations beside it."""

    def __init__(self, path):
        path = Path(os.path.abspath(path))
        if path.name in ("", ".", ".."):
            raise Refusal(f"{path}: not a name for a repository")
        self.parent = Path(os.path.realpath(path.parent))
        self.name = path.name
        self.path = self.parent / self.name
        self.generation = re.compile(re.escape(f".{self.name}.gen.") + r"[A-Za-z0-9_]{6,8}")
        self.link = self.parent / f".{self.name}.link"

    def current(self):
        """The name of the generation REPO_DIR links to, None when there is no REPO_DIR."""
        if os.path.islink(self.path):
            target = os.readlink(self.path)
            folder = self.parent / target
            if not self.generation.fullmatch(target) or os.path.islink(folder) or not folder.is_dir():
                raise Refusal(f"{self.path} links to {target}, not to a generation of its own beside it: leaving it and all beside it as they are")
            return target
        if os.path.lexists(self.path):
            raise Refusal(f"{self.path} is not the link to a generation that this publisher makes: move it away first")
        return None

    def lock(self):
        """Holds the lock beside REPO_DIR, waiting a while for another run."""
        lock = self.parent / f".{self.name}.lock"
        try:
            fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except OSError as error:
            why = "a symbolic link: this publisher did not make it" if error.errno == errno.ELOOP else error.strerror
            raise Refusal(f"{lock}: {why}") from None
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid():
            raise Refusal(f"{lock}: not a plain file of this user's: this publisher did not make it")
        os.fchmod(fd, 0o600)  # could others open it, they could hold it and stop every run
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = lock_holder(status)
            print(f"repository: another run is publishing {self.path} ({holder}); waiting up to {LOCK_WAIT // 60} minutes", file=sys.stderr, flush=True)
            deadline = time.monotonic() + LOCK_WAIT
            while True:
                time.sleep(1)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise Refusal(f"{self.path}: gave up after {LOCK_WAIT // 60} minutes waiting for the run that holds {lock} ({holder})") from None
        return fd

    def remove_stale(self, current):
        """Every generation but CURRENT, the one REPO_DIR links to, and a stopped run's link."""
        for entry in os.listdir(self.parent):
            if (self.generation.fullmatch(entry) and entry != current) or entry == self.link.name:
                path = self.parent / entry
                if path.is_dir() and not path.is_symlink():
                    shutil.rmtree(path)
                else:
                    path.unlink()


class Previous:
    """What a run reads of the previous generation: each can only make it refuse, or keep an
    old index served under its own hash."""

    def __init__(self, folder, scratch):
        self.folder = str(folder)
        self.scratch = scratch
        try:
            self.keyring_bytes = tree.read(self.folder, f"{KEYRING}.pgp", KEYRING_LIMIT)
        except (OSError, Refusal) as error:
            raise Refusal(f"the repository has no readable {KEYRING}.pgp ({getattr(error, 'strerror', None) or error}): which keys its users hold is not known") from None
        self.keyring = scratch / "users.pgp"
        self.keyring.write_bytes(self.keyring_bytes)
        self.users = {key.fingerprint: key for key in keys.shown(self.keyring_bytes)}
        self.published = {}  # pool path: SHA-256
        self.keyring_versions = []  # (version, SHA-256) of the keyring package
        for folder in tree.listing(self.folder, "debian/dists/stable/main"):
            index = "Sources" if folder == "source" else "Packages" if folder.startswith("binary-") else None
            if index:
                self._read_index(f"debian/dists/stable/main/{folder}/{index}", index)
        self.release = self._read("debian/dists/stable/Release")

    def _read(self, relative, limit=INDEX_LIMIT):
        try:
            return tree.read(self.folder, relative, limit)
        except (OSError, Refusal):
            return None

    def _read_index(self, relative, kind):
        data = self._read(relative)
        if data is None:
            return
        lines = data.decode("utf-8", "replace").splitlines()
        if kind == "Packages":
            for paragraph in deb822.Packages.iter_paragraphs(lines, use_apt_pkg=False):
                if "Filename" in paragraph:
                    self.published[paragraph["Filename"]] = paragraph.get("SHA256", "")
                    if paragraph.get("Package") == KEYRING:
                        self.keyring_versions.append((paragraph.get("Version", ""), paragraph.get("SHA256", "")))
        else:
            for paragraph in deb822.Sources.iter_paragraphs(lines, use_apt_pkg=False):
                if "Directory" in paragraph:
                    for entry in paragraph.get("Checksums-Sha256", []):
                        self.published[f"{paragraph['Directory']}/{entry['name']}"] = entry["sha256"]

    def last_signer(self):
        """The primary key that signed the previous InRelease, by the users' keyring; None when
        it does not verify."""
        data = self._read("debian/dists/stable/InRelease")
        if data is None:
            return None
        (self.scratch / "InRelease").write_bytes(data)
        try:
            return signatures.verify(self.scratch / "InRelease", None, self.keyring, self.users).primary
        except Refusal:
            return None

    def keep(self, relative, destination, algorithm, digest):
        """Copies the previous generation's RELATIVE to DESTINATION if its ALGORITHM digest is
        DIGEST: whatever it holds now, it is served only under its own hash."""
        if destination.exists():
            return
        hasher = hashlib.new(algorithm)
        partial = destination.with_name(destination.name + ".partial")
        try:
            tree.copy(self.folder, relative, partial, [hasher])
        except (OSError, Refusal):
            partial.unlink(missing_ok=True)
            return
        if hasher.hexdigest() == digest:
            partial.rename(destination)
        else:
            partial.unlink()


def choose_signing_key(sign_key, candidates, previous):
    """The (sub)key to sign with: gpg's choice, or where users' keyring lacks it, the newest that
    it holds; refused naming the subkey when it holds none."""
    if previous is None:
        return candidates[0].fingerprint
    held = previous.users.get(sign_key.fingerprint)
    if held is None:
        raise Refusal(f"--sign: {sign_key.fingerprint} is not in the keyring users hold: publish it with --trust in a run signed by a key they hold first")
    for candidate in candidates:
        if candidate.fingerprint in held.all_fingerprints():
            if candidate is not candidates[0]:
                note(f"signing with {candidate.fingerprint}, which users hold; {candidates[0].fingerprint} reaches them in this run's keyring, to sign once they have it")
            return candidate.fingerprint
    raise Refusal(f"--sign: {sign_key.fingerprint} would sign with its subkey {candidates[0].fingerprint}, which the keyring users hold lacks: publish it first, in a run that signs with a subkey they hold")


def check_users_keys(named, sign, previous, valid_until):
    """Every key of the users' keyring that the run does not name is unusable, or handed over
    from: a run that dropped the next key before it signs would take it from every user."""
    last = previous.last_signer()
    for fingerprint in sorted(set(previous.users) - set(named)):
        key = keys.listed(fingerprint)
        if key is None:
            raise Refusal(f"{fingerprint} is in the keyring users hold, but gpg has no such key: import it, and name it with --trust until it signs")
        if not key.lasts_until(valid_until):
            why = "revoked" if key.revoked else f"expired on {keys.day(key.expires)}" if key.expired else f"expires on {keys.day(key.expires)}"
            note(f"leaving {fingerprint} out of the keyring users hold: it is {why}")
        elif fingerprint == last and fingerprint != sign:
            note(f"leaving {fingerprint} out of the keyring users hold: it signed the last Release, and {sign} takes over")
        else:
            raise Refusal(f"{fingerprint} is the next key in the users' keyring: name it with --trust in every run until it signs")


class Releases:
    """The releases given, each taken into a copy of the run's own and checked there."""

    def __init__(self, folders, scratch, accepted):
        self.files = {}  # name: Path of the copy
        self.digests = {}  # name: SHA-256
        self.held = {}  # name: the SHA-256 of each file of that name that a release holds
        keyring = scratch / "accepted.pgp"
        keyring.write_bytes(keys.export(accepted, minimal=False))
        self.debs, self.dscs, self.rpms = [], [], []
        for number, folder in enumerate(folders):
            if not os.path.isdir(folder):
                raise Refusal(f"{folder}: no such release folder")
            copy = scratch / f"release-{number}"
            copy.mkdir()
            files, sums, _ = release.take(folder, copy, keyring, accepted)
            for name, path in files.items():
                self.held.setdefault(name, set()).add(sums[name])
                if name in self.digests:
                    continue
                self.files[name], self.digests[name] = path, sums[name]
                if name.endswith(".deb"):
                    self.debs.append(path)
                elif name.endswith(".dsc"):
                    self.dscs.append((path, files))
                elif name.endswith(".rpm") and not name.endswith(".src.rpm"):
                    self.rpms.append(path)

    def check(self, released):
        """The pool's files, {name: SHA-256}, and the .rpms, {basearch: [Path]}."""
        debian = {row["debian"] for row in released}
        basearch = {row["rpm"]: row["dnf"] for row in released}
        pool = {}
        own_debs = project.debian_packages()
        for deb in self.debs:
            packages.check_deb(deb, own_debs, debian)
            pool[deb.name] = self.digests[deb.name]
        for dsc, files in self.dscs:
            _, _, sources = packages.check_dsc(dsc, files)
            for name in [dsc.name, *sources]:
                pool[name] = self.digests[name]
        rpms = {}
        own_rpms = project.rpm_packages()
        for path in self.rpms:
            _, cpu, _ = packages.check_rpm(path, own_rpms, basearch)
            rpms.setdefault(basearch[cpu], []).append(path)
        # What is served is one file a name; what is not (each architecture's .src.rpm, its
        # buildinfo) may differ from release to release.
        for name in [*pool, *(path.name for paths in rpms.values() for path in paths)]:
            if len(self.held[name]) > 1:
                raise Refusal(f"{name}: two releases hold it, with other bytes")
        return pool, rpms


def keyring_version(moment):
    return moment.strftime("%Y%m%d.%H%M%S")


def keyring_moment(version):
    try:
        return datetime.datetime.strptime(version, "%Y%m%d.%H%M%S").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None


def build_keyring(keyring, named, previous, scratch, now):
    """The keyring package of KEYRING: the previous version where the same keys give the same
    bytes, else a version above it, never below what users have."""
    newest = None
    for version, digest in previous.keyring_versions if previous else []:
        if newest is None or apt_pkg.version_compare(version, newest[0]) > 0:
            newest = (version, digest)
    moment = now.replace(microsecond=0)
    if newest:
        before = keyring_moment(newest[0])
        if before is not None:
            deb = keyring_package.build(keyring, newest[0], before, named, scratch / "keyring-again")
            if hashlib.sha256(deb.read_bytes()).hexdigest() == newest[1]:
                return deb, False
            moment = max(moment, before + datetime.timedelta(seconds=1))
        if apt_pkg.version_compare(keyring_version(moment), newest[0]) <= 0:
            raise Refusal(f"the published {KEYRING} {newest[0]} is above any version this publisher makes: its version would go back")
    deb = keyring_package.build(keyring, keyring_version(moment), moment, named, scratch / "keyring")
    return deb, True


def make_apt(next_tree, released, signer, previous):
    debian = next_tree / "debian"
    dists = debian / "dists/stable"
    architectures = [row["debian"] for row in released]
    for arch in architectures:
        folder = dists / f"main/binary-{arch}"
        folder.mkdir(parents=True)
        (folder / "Packages").write_bytes(run("apt-ftparchive", "-qq", "--arch", arch, "packages", "pool/main", cwd=debian))
        run("gzip", "-9", "-n", "-k", str(folder / "Packages"))
    (dists / "main/source").mkdir(parents=True)
    (dists / "main/source/Sources").write_bytes(run("apt-ftparchive", "-qq", "sources", "pool/main", cwd=debian))
    run("gzip", "-9", "-n", "-k", str(dists / "main/source/Sources"))
    options = {
        "Origin": "paytools", "Label": "paytools", "Suite": "stable", "Codename": "stable",
        "Architectures": " ".join(architectures + ["source"]), "Components": "main",
        "Description": "paytools, from its developers", "ValidTime": str(VALID_DAYS * 86400),
        "Acquire-By-Hash": "yes",
    }
    command = ["apt-ftparchive"]
    for field, value in options.items():
        command += ["-o", f"APT::FTPArchive::Release::{field}={value}"]
    release_text = run(*command, "release", "dists/stable", cwd=debian)
    (dists / "Release").write_bytes(release_text)
    # Each index under each of its hashes, this run's and the previous run's: apt asks by the
    # strongest hash of the InRelease it holds, whichever run that came from.
    for field, algorithm in HASHES.items():
        for entry in deb822.Release(release_text.decode()).get(field, []):
            path = dists / entry["name"]
            if path.is_file():
                by_hash = path.parent / "by-hash" / field
                by_hash.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(path, by_hash / entry[algorithm if algorithm != "md5" else "md5sum"])
    if previous and previous.release:
        before = deb822.Release(previous.release.decode("utf-8", "replace"))
        for field, algorithm in HASHES.items():
            for entry in before.get(field, []):
                name, digest = entry.get("name", ""), entry.get(algorithm if algorithm != "md5" else "md5sum", "")
                if not re.fullmatch(r"[0-9a-f]+", digest) or ".." in name.split("/") or name.startswith("/"):
                    continue
                by_hash = dists / os.path.dirname(name) / "by-hash" / field
                by_hash.mkdir(parents=True, exist_ok=True)
                previous.keep(f"debian/dists/stable/{name}", by_hash / digest, algorithm, digest)
    keys.sign(dists / "Release", f"{signer}!", dists / "InRelease", clear=True)
    keys.sign(dists / "Release", f"{signer}!", dists / "Release.gpg")


def rpm_signed_by(database, path):
    return subprocess.run(
        ["rpmkeys", "--dbpath", str(database), "--define", "_pkgverify_level signature", "-K", str(path)],
        capture_output=True).returncode == 0


def make_dnf(next_tree, rpms, signer, sign_key, previous, scratch):
    database = scratch / "rpmdb"
    (scratch / "rpm-key.asc").write_bytes(keys.export([sign_key], armor=True, drop_revoked_subkeys=True))
    run("rpmkeys", "--dbpath", str(database), "--import", str(scratch / "rpm-key.asc"))
    for basearch, paths in sorted(rpms.items()):
        folder = next_tree / "rpm" / basearch
        folder.mkdir(parents=True)
        served = set(tree.listing(previous.folder, f"rpm/{basearch}")) if previous else set()
        for path in paths:
            target = folder / path.name
            if path.name in served:
                again = scratch / f"previous-{basearch}-{path.name}"
                try:
                    tree.copy(previous.folder, f"rpm/{basearch}/{path.name}", again)
                except (OSError, Refusal) as error:
                    raise Refusal(f"rpm/{basearch}/{path.name}: the published copy cannot be read ({error})") from None
                if packages.header_digest(packages.rpm_header(again)) != packages.header_digest(packages.rpm_header(path)):
                    raise Refusal(f"{path.name} is published already, with other contents")
                if rpm_signed_by(database, again):
                    # One signature a build: dnf's metadata stays the same from run to run.
                    again.rename(target)
                    continue
            shutil.copyfile(path, target)
            run("rpmsign", "--addsign", "--define", f"_gpg_name {signer}!", "--define", "__gpg /usr/bin/gpg", str(target))
            if not rpm_signed_by(database, target):
                raise Refusal(f"{path.name}: rpmsign's signature does not verify with {sign_key}")
        run("createrepo_c", "--quiet", str(folder))
        repodata = folder / "repodata"
        data = previous._read(f"rpm/{basearch}/repodata/repomd.xml") if previous else None
        if data is not None:
            keep_repodata(previous, basearch, data, repodata)
        keys.sign(repodata / "repomd.xml", f"{signer}!", repodata / "repomd.xml.asc")


def keep_repodata(previous, basearch, repomd, repodata):
    """The previous run's metadata files beside the new ones, for a dnf that read the previous
    repomd.xml: each under its own name, which holds its hash."""
    namespace = "{http://linux.duke.edu/metadata/repo}"
    try:
        root = xml.etree.ElementTree.fromstring(repomd)
    except xml.etree.ElementTree.ParseError:
        return
    for data in root.iter(f"{namespace}data"):
        location, checksum = data.find(f"{namespace}location"), data.find(f"{namespace}checksum")
        if location is None or checksum is None:
            continue
        href = location.get("href", "")
        name = href.removeprefix("repodata/")
        algorithm = checksum.get("type", "")
        if href != f"repodata/{name}" or "/" in name or algorithm not in ("sha256", "sha512"):
            continue
        previous.keep(f"rpm/{basearch}/{href}", repodata / name, algorithm, (checksum.text or "").strip())


def write_user_files(next_tree, url):
    """The two files that point apt and dnf at URL and at the keys they installed, as README
    writes them; dnf takes nothing but the project's packages from it."""
    (next_tree / "paytools.sources").write_text(
        f"Types: deb\nURIs: {url}/debian\nSuites: stable\nComponents: main\n"
        f"Signed-By: /usr/share/keyrings/{KEYRING}.pgp\n")
    (next_tree / "paytools.repo").write_text(
        f"[paytools]\nname=paytools\nbaseurl={url}/rpm/$basearch\nenabled=1\ngpgcheck=1\nrepo_gpgcheck=1\n"
        f"gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-paytools\nincludepkgs={' '.join(sorted(project.rpm_packages()))}\n")


def hold(moment):
    """For the tests alone: holds the run at MOMENT, saying so in a file, for a test that stops
    it there or changes the tree under it."""
    if os.environ.get("PAYTOOLS_REPOSITORY_HOLD") == moment:
        held = Path(os.environ["PAYTOOLS_REPOSITORY_HOLD_FILE"])
        held.touch()
        # Until the test removes the file, or a minute.
        for _ in range(600):
            if not held.exists():
                break
            time.sleep(0.1)


def publish(options, scratch, state):
    now = datetime.datetime.now(datetime.timezone.utc)
    # The Release's clock starts when it is written, after the wait for the lock and the run's
    # own work: a key must outlive it by those too, an hour allowed for the work.
    valid_until = now.timestamp() + VALID_DAYS * 86400 + LOCK_WAIT + 3600
    url = check_url(options.url, options.allow_http)
    missing = [f"{tool} ({package})" for tool, package in TOOLS.items() if shutil.which(tool) is None]
    if missing:
        raise Refusal(f"missing: {' '.join(missing)}: install the packages named in brackets")
    sign_key = check_key(options.sign, "--sign", valid_until)
    candidates = signing_keys(sign_key, valid_until)
    named = sorted({sign_key.fingerprint, *(check_key(trusted, "--trust", valid_until).fingerprint for trusted in options.trust)})
    repository = Repository(options.repo)
    repository.current()  # refused before anything is written beside it
    released = project.released()
    releases = Releases(options.releases, scratch, named)
    pool, rpms = releases.check(released)

    repository.parent.mkdir(parents=True, exist_ok=True)
    state["lock"] = repository.lock()
    current = repository.current()
    previous = Previous(repository.parent / current, scratch) if current else None
    signer = choose_signing_key(sign_key, candidates, previous)
    if previous:
        check_users_keys(named, sign_key.fingerprint, previous, valid_until)
        for name, digest in pool.items():
            if previous.published.get(f"pool/main/{name}", digest) != digest:
                raise Refusal(f"{name} is published already, with other bytes")
        gone = sorted(path.removeprefix("pool/main/") for path in previous.published
                      if path.removeprefix("pool/main/") not in pool and not path.startswith(f"pool/main/{KEYRING}_"))
        for name in gone:
            note(f"{name} is no longer offered: no release given holds it")
    keyring = scratch / f"{KEYRING}.pgp"
    keyring.write_bytes(keys.export(named))
    # What this run signs must verify with the keyring users hold, and with the one it publishes.
    probe = scratch / "probe"
    probe.write_text("paytools\n")
    keys.sign(probe, f"{signer}!", scratch / "probe.asc")
    for users_keyring, whose in ((previous.keyring if previous else None, "the keyring users hold"), (keyring, "this run's keyring")):
        if users_keyring is not None:
            try:
                signatures.verify(scratch / "probe.asc", probe, users_keyring, [sign_key.fingerprint])
            except Refusal as refusal:
                raise Refusal(f"--sign: what {signer} signs does not verify with {whose}: {refusal}") from None

    next_tree = Path(tempfile.mkdtemp(prefix=f".{repository.name}.gen.", dir=repository.parent))
    state["next"], state["repository"] = next_tree, repository
    os.chmod(next_tree, 0o755)
    pool_folder = next_tree / "debian/pool/main"
    pool_folder.mkdir(parents=True)
    for name in sorted(pool):
        shutil.copyfile(releases.files[name], pool_folder / name)
    deb, new = build_keyring(keyring, named, previous, scratch, now)
    shutil.copyfile(deb, pool_folder / deb.name)
    if new:
        note(f"{deb.name}: {' '.join(named)}")
    shutil.copyfile(keyring, next_tree / f"{KEYRING}.pgp")
    (next_tree / "RPM-GPG-KEY-paytools").write_bytes(keys.export(named, armor=True, drop_revoked_subkeys=True))
    make_apt(next_tree, released, signer, previous)
    make_dnf(next_tree, rpms, signer, sign_key.fingerprint, previous, scratch)
    write_user_files(next_tree, url)

    hold("before-switch")
    run("sync", "--file-system", str(next_tree))  # on disk before any reader is sent to it
    os.symlink(next_tree.name, repository.link)
    os.rename(repository.link, repository.path)
    hold("after-switch")
    # The previous generation and what stopped runs left, once nothing refuses any more.
    repository.remove_stale(next_tree.name)
    print(f"repository: {repository.path}, for {url}, signed by {sign_key.fingerprint} (its key {signer}), valid for {VALID_DAYS} days")


def cleanup(state):
    """Stopped before the switch, the new generation goes; after it, it is REPO_DIR and stays."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP, signal.SIGINT, signal.SIGTERM})
    next_tree, repository = state.get("next"), state.get("repository")
    if next_tree is not None and next_tree.exists():
        if not os.path.islink(repository.path) or os.readlink(repository.path) != next_tree.name:
            shutil.rmtree(next_tree)
        repository.link.unlink(missing_ok=True)
    shutil.rmtree(state["scratch"], ignore_errors=True)


def main():
    options = arguments()

    def stop(signum, _frame):
        raise Stopped(signum)

    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, stop)
    os.umask(0o022)  # served as it stands: readable by the web server's user
    apt_pkg.init()
    state = {"scratch": Path(tempfile.mkdtemp(prefix="paytools-repository."))}
    try:
        publish(options, state["scratch"], state)
    except Refusal as refusal:
        print(f"repository: {refusal}", file=sys.stderr)
        return 1
    except Stopped as stopped:
        return 128 + stopped.signum
    finally:
        cleanup(state)
    return 0


if __name__ == "__main__":
    sys.exit(main())
