"""The fixtures of the repository's system tests, as aptly's are: keys of the suite's own, tiny
releases shaped as packaging/release.sh writes them, the publisher run as a command that
exits with a status and says why, nginx serving what it published over HTTPS, and clean Debian
roots whose apt reads it.

    keys            a GNUPGHOME of the session's own, with keys.repo, keys.next, keys.other
    make_release    a release folder of tiny packages, signed (built once per version and arch)
    resign          a release's SHA256SUMS made again and signed
    change_deb      a .deb unpacked, edited, put together again
    publisher       packaging/repository.py as a process: run, refuses, start
    server          nginx on 127.0.0.1 over HTTPS, with a CA of the run's
    debian_root     a root of Debian bookworm or trixie (root only: skipped otherwise)
    readme          the ``` blocks of README's "Install from the repository"
"""

import contextlib
import fnmatch
import gzip
import hashlib
import io
import itertools
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import time
import uuid
from pathlib import Path

import pytest
from debian import deb822

CHECKOUT = Path(__file__).resolve().parents[2]
PACKAGING = CHECKOUT / "packaging"
sys.path.insert(0, str(PACKAGING))

from paytools_release import keys as gpg_keys  # noqa: E402
from paytools_release import project, signatures  # noqa: E402

MAINTAINER = "paytools developers <paytools-devel@example.org>"
# Every time in the tiny packages: builds of one version and architecture are the same bytes.
EPOCH = 1767225600  # 2026-01-01
ROOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class CommandFailed(AssertionError):
    """A command that a fixture runs failed: its line and what it said."""


def run(*command, cwd=None, env=None, input=None, timeout=600):
    """COMMAND's CompletedProcess (text); CommandFailed with its output when it fails."""
    command = [str(part) for part in command]
    done = subprocess.run(command, cwd=cwd, env=env, input=input, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise CommandFailed(f"{shlex.join(command)}: exit status {done.returncode}\n{done.stdout}{done.stderr}")
    return done


def native_arch():
    return run("dpkg", "--print-architecture").stdout.strip()


def architecture(debian):
    """packaging/architectures' row of the Debian architecture DEBIAN."""
    for row in project.architectures():
        if row["debian"] == debian:
            return row
    raise LookupError(f"packaging/architectures has no row {debian}")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# --- Keys --------------------------------------------------------------------------------


def _epoch(moment):
    """gpg's --faked-system-time for MOMENT: seconds since the epoch, or a datetime."""
    return str(int(moment.timestamp() if hasattr(moment, "timestamp") else moment))


class Keys:
    """The session's GNUPGHOME and what the tests do with its keys."""

    def __init__(self, home):
        self.home = home
        self._names = itertools.count(1)
        self.repo = self.new("paytools repository <repository@paytools.example.org>")
        self.next = self.new("paytools next key <next@paytools.example.org>")
        self.other = self.new("not paytools <other@example.org>")

    def gpg(self, *arguments, faked_time=None, input=None):
        options = ["gpg", "--batch", "--no-tty", "--homedir", self.home, "--passphrase", ""]
        if faked_time is not None:
            options += ["--faked-system-time", _epoch(faked_time)]
        return run(*options, *arguments, input=input)

    def _created(self, output, kind):
        for line in output.splitlines():
            field = line.split()
            if field[:3] == ["[GNUPG:]", "KEY_CREATED", kind]:
                return field[3].upper()
        raise CommandFailed(f"gpg said of no key it created: {output}")

    def new(self, name, *, expire="1y", faked_time=None):
        """A key as a careful operator makes one: an ed25519 primary key that only certifies, and
        an ed25519 signing subkey. NAME is a user id, or a word made into one."""
        uid = name if "<" in name else f"paytools {name} {next(self._names)} <{re.sub(r'[^a-z0-9]+', '-', name.lower())}@paytools.example.org>"
        # --yes: a user id that another key has already is made again all the same.
        done = self.gpg("--yes", "--status-fd", "1", "--quick-generate-key", uid, "ed25519", "cert", expire, faked_time=faked_time)
        fingerprint = self._created(done.stdout, "P")
        self.add_subkey(fingerprint, expire=expire, faked_time=faked_time)
        return fingerprint

    def add_subkey(self, fpr, *, expire="1y", faked_time=None):
        done = self.gpg("--status-fd", "1", "--quick-add-key", fpr, "ed25519", "sign", expire, faked_time=faked_time)
        return self._created(done.stdout, "S")

    def key(self, fpr):
        """The primary key FPR as gpg lists it (paytools_release.keys.Key)."""
        listing = self.gpg("--with-colons", "--fixed-list-mode", "--list-keys", fpr).stdout
        for key in gpg_keys.parse_listing(listing):
            if key.fingerprint == fpr.upper():
                return key
        raise LookupError(f"gpg lists no primary key {fpr}")

    def subkeys(self, fpr):
        """The signing subkeys of FPR, in the order they were made."""
        subkeys = [subkey for subkey in self.key(fpr).subkeys if "s" in subkey.capabilities]
        return [subkey.fingerprint for subkey in sorted(subkeys, key=lambda subkey: subkey.created)]

    def revoke_subkey(self, fpr, subkey):
        # Reason 0 (none given), no description.
        answers = f"key {subkey}\nrevkey\ny\n0\n\ny\nsave\n"
        self.gpg("--yes", "--command-fd", "0", "--edit-key", fpr, input=answers)
        if not next(k for k in self.key(fpr).subkeys if k.fingerprint == subkey.upper()).revoked:
            raise CommandFailed(f"gpg --edit-key did not revoke {subkey}")

    def revoke(self, fpr):
        """FPR revoked by its owner: the revocation certificate gpg made with the key, imported
        (gpg prefixes its armour line with a colon so that it is not imported by mistake)."""
        certificate = (self.home / "openpgp-revocs.d" / f"{fpr.upper()}.rev").read_text()
        self.gpg("--import", input=certificate.replace(":-----BEGIN PGP", "-----BEGIN PGP"))
        if not self.key(fpr).revoked:
            raise CommandFailed(f"importing its revocation certificate did not revoke {fpr}")

    def set_expire(self, fpr, when, *subkeys):
        """The expiry of FPR (or of those of its SUBKEYS) set to WHEN, as gpg takes it: 3d, 0, an ISO date."""
        self.gpg("--quick-set-expire", fpr, when, *subkeys)

    def sign(self, path, key, *, clear=False, faked_time=None, output=None):
        """PATH signed by KEY (`FPR!` for that subkey exactly): PATH.asc, a detached armoured
        signature, or with CLEAR the clearsigned file; OUTPUT another name for it."""
        path = Path(path)
        output = Path(output) if output else path.with_name(path.name + ".asc")
        mode = ["--clearsign"] if clear else ["--armor", "--detach-sign"]
        self.gpg("--yes", "--local-user", key, *mode, "--output", output, path, faked_time=faked_time)
        return output

    def export(self, *fprs):
        """The keys, binary, minimal."""
        done = subprocess.run(["gpg", "--batch", "--homedir", str(self.home), "--export", "--export-options", "export-minimal", *fprs],
                              capture_output=True, check=True)
        return done.stdout

    def signer(self, signature, data, *accepted):
        """The primary key, one of ACCEPTED, whose key made SIGNATURE (DATA None when
        clearsigned), as gpgv's status lines say (GOODSIG and VALIDSIG); paytools_release's Refusal otherwise."""
        keyring = self.home / f"gpgv-{uuid.uuid4().hex}.pgp"
        keyring.write_bytes(self.export(*accepted))
        try:
            return signatures.verify(signature, data, keyring, accepted).primary
        finally:
            keyring.unlink()


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    home = tmp_path_factory.mktemp("gnupg")
    home.chmod(0o700)
    before = os.environ.get("GNUPGHOME")
    # The publisher that the tests run signs with these keys.
    os.environ["GNUPGHOME"] = str(home)
    try:
        yield Keys(home)
    finally:
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], check=False)
        if before is None:
            del os.environ["GNUPGHOME"]
        else:
            os.environ["GNUPGHOME"] = before


# --- Releases ----------------------------------------------------------------------------


def _tarball(path, folder, names):
    """PATH, a .tar.gz of NAMES under FOLDER's parent, owned by root, at EPOCH, the same bytes
    every time."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name in names:
            info = archive.gettarinfo(folder.parent / name, arcname=name)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = EPOCH
            if info.isfile():
                with open(folder.parent / name, "rb") as file:
                    archive.addfile(info, file)
            else:
                archive.addfile(info)
    with open(path, "wb") as out, gzip.GzipFile(fileobj=out, mode="wb", mtime=0, compresslevel=9, filename="") as packed:
        packed.write(buffer.getvalue())


def _tree_names(folder):
    """FOLDER and everything under it, each as a path from FOLDER's parent, sorted."""
    names = [folder.name]
    for path in sorted(folder.rglob("*")):
        names.append(str(path.relative_to(folder.parent)))
    return names


def _write(path, text, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)
    os.utime(path, (EPOCH, EPOCH))


def _control(path, fields):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(deb822.Deb822(fields).dump())


def _build_deb(tree, out):
    files = sorted(p for p in tree.rglob("*") if p.is_file() and "DEBIAN" not in p.relative_to(tree).parts)
    lines = [f"{hashlib.md5(p.read_bytes()).hexdigest()}  {p.relative_to(tree)}\n" for p in files]
    (tree / "DEBIAN/md5sums").write_text("".join(lines))
    for path in [tree, *tree.rglob("*")]:
        os.utime(path, (EPOCH, EPOCH), follow_symlinks=False)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
    run("dpkg-deb", "--root-owner-group", "-Zxz", "-b", tree, out, env=env)


SPEC = """\
Name:           paytools
Version:        {version}
Release:        1
Summary:        Weekly-to-annual pay calculator (a stand-in for the repository's tests)
License:        MIT
URL:            https://paytools.example.org/
Source0:        %{{name}}-%{{version}}.tar.gz
# The stand-in has no ELF to split: its debuginfo is a package of its own.
%global debug_package %{{nil}}
%global _buildhost reproducible
%global use_source_date_epoch_as_buildtime 1
%global clamp_mtime_to_source_date_epoch 1

%description
A stand-in of paytools whose paycalc prints its version.

%package debuginfo
Summary:        Debug information for package paytools

%description debuginfo
The stand-in's debug symbols.

%prep
%setup -q

%install
install -D -m 0755 paycalc %{{buildroot}}/usr/bin/paycalc
install -D -m 0644 paycalc.debug %{{buildroot}}/usr/lib/debug/usr/bin/paycalc.debug

%files
/usr/bin/paycalc

%files debuginfo
/usr/lib/debug/usr/bin/paycalc.debug

%changelog
* Thu Jan 01 2026 {maintainer} - {version}-1
- A stand-in.
"""


class Builds:
    """The tiny packages, built once a session for each version (the source packages, the same
    for every architecture, as a release's are) and each version and architecture."""

    def __init__(self, folder):
        self.folder = folder
        self._sources = {}
        self._binaries = {}

    def _rpmbuild(self, version, work, *options):
        spec = work / "paytools.spec"
        spec.write_text(SPEC.format(version=version, maintainer=MAINTAINER))
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH), LC_ALL="C.UTF-8", TZ="UTC")
        run("rpmbuild", "--nodeps", *options, "--define", f"_topdir {work / 'top'}", "--define", f"_sourcedir {self.folder / f'source-{version}'}",
            "--define", f"_rpmdir {work / 'out'}", "--define", f"_srcrpmdir {work / 'out'}",
            "--define", "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm", spec, env=env)

    def source(self, version):
        """{name: Path} of the version's source tarball, .dsc and its files, and .src.rpm."""
        if version in self._sources:
            return self._sources[version]
        work = self.folder / f"source-{version}"
        tree = work / "tree" / f"paytools-{version}"
        _write(tree / "paycalc", f'#!/bin/sh\necho "paycalc {version}"\n', 0o755)
        _write(tree / "paycalc.debug", f"the debug symbols of paycalc {version}\n")
        _write(tree / "LICENSE", "MIT\n")
        tarball = work / f"paytools-{version}.tar.gz"
        _tarball(tarball, tree, _tree_names(tree))
        # The Debian source package: that tarball as its .orig.tar.gz, and debian/.
        dsc = work / "dsc"
        dsc.mkdir()
        shutil.copyfile(tarball, dsc / f"paytools_{version}.orig.tar.gz")
        with tarfile.open(tarball) as archive:
            archive.extractall(dsc)
        debian = dsc / f"paytools-{version}" / "debian"
        _control(debian / "control", {"Source": "paytools", "Section": "utils", "Priority": "optional", "Maintainer": MAINTAINER,
                                      "Build-Depends": "debhelper-compat (= 13)", "Standards-Version": "4.7.2",
                                      "Homepage": "https://paytools.example.org/"})
        with open(debian / "control", "a") as control:
            control.write("\n" + deb822.Deb822({"Package": "paytools", "Architecture": "any", "Depends": "${misc:Depends}",
                                                 "Description": "pay calculator stand-in\n A stand-in for the repository's tests."}).dump())
        _write(debian / "changelog", f"paytools ({version}-1) unstable; urgency=medium\n\n  * A stand-in.\n\n"
                                     f" -- {MAINTAINER}  Thu, 01 Jan 2026 00:00:00 +0000\n")
        _write(debian / "rules", "#!/usr/bin/make -f\n%:\n\tdh $@\n", 0o755)
        _write(debian / "source/format", "3.0 (quilt)\n")
        run("dpkg-source", "-b", f"paytools-{version}", cwd=dsc, env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))
        self._rpmbuild(version, work, "-bs")
        files = {tarball.name: tarball}
        for name in (f"paytools_{version}.orig.tar.gz", f"paytools_{version}-1.dsc", f"paytools_{version}-1.debian.tar.xz"):
            files[name] = dsc / name
        files[f"paytools-{version}-1.src.rpm"] = work / "out" / f"paytools-{version}-1.src.rpm"
        missing = [name for name, path in files.items() if not path.is_file()]
        if missing:
            raise CommandFailed(f"the source build of {version} made no {' '.join(missing)}")
        self._sources[version] = files
        return files

    def binaries(self, version, arch):
        """{name: Path} of the version's .debs, .buildinfo, .rpms and static tarball for ARCH."""
        if (version, arch) in self._binaries:
            return self._binaries[(version, arch)]
        self.source(version)
        row = architecture(arch)
        cpu = row["rpm"]
        work = self.folder / f"binary-{version}-{arch}"
        files = {}
        common = {"Version": f"{version}-1", "Architecture": arch, "Maintainer": MAINTAINER, "Homepage": "https://paytools.example.org/"}
        tree = work / "deb"
        _write(tree / "usr/bin/paycalc", f'#!/bin/sh\necho "paycalc {version}"\n', 0o755)
        _write(tree / "usr/share/doc/paytools/copyright", "MIT\n")
        _control(tree / "DEBIAN/control", {"Package": "paytools", **common, "Installed-Size": "8", "Section": "utils", "Priority": "optional",
                                          "Description": "Weekly-to-annual pay calculator (a stand-in)\n Its paycalc prints its version."})
        files[f"paytools_{version}-1_{arch}.deb"] = work / f"paytools_{version}-1_{arch}.deb"
        _build_deb(tree, files[f"paytools_{version}-1_{arch}.deb"])
        build_id = hashlib.sha1(f"{version} {arch}".encode()).hexdigest()
        tree = work / "dbgsym"
        _write(tree / f"usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug", f"debug symbols {version} {arch}\n")
        _control(tree / "DEBIAN/control", {"Package": "paytools-dbgsym", "Source": "paytools", **common, "Installed-Size": "4",
                                          "Auto-Built-Package": "debug-symbols", "Section": "debug", "Priority": "optional",
                                          "Depends": f"paytools (= {version}-1)", "Build-Ids": build_id,
                                          "Description": "debug symbols for paytools"})
        files[f"paytools-dbgsym_{version}-1_{arch}.deb"] = work / f"paytools-dbgsym_{version}-1_{arch}.deb"
        _build_deb(tree, files[f"paytools-dbgsym_{version}-1_{arch}.deb"])
        # The record of the build, as dpkg writes it: the .debs' checksums.
        debs = [path for path in files.values()]
        buildinfo = work / f"paytools_{version}-1_{arch}.buildinfo"
        buildinfo.write_text(deb822.Deb822({
            "Format": "1.0", "Source": "paytools", "Binary": "paytools paytools-dbgsym", "Architecture": arch,
            "Version": f"{version}-1",
            "Checksums-Sha256": "".join(f"\n {sha256(p)} {p.stat().st_size} {p.name}" for p in debs),
            "Build-Origin": "Debian", "Build-Architecture": native_arch(),
            "Installed-Build-Depends": "\n debhelper (= 13.11.4)",
        }).dump())
        files[buildinfo.name] = buildinfo
        self._rpmbuild(version, work, "-bb", "--target", cpu)
        for name in (f"paytools-{version}-1.{cpu}.rpm", f"paytools-debuginfo-{version}-1.{cpu}.rpm"):
            files[name] = work / "out" / name
        # The static programs' tarball, where the architecture's toolchain links static PIEs.
        if row["static-pie"] != "-":
            gnu_cpu = run("dpkg-architecture", f"-a{arch}", "-qDEB_HOST_GNU_CPU").stdout.strip()
            static = work / "static" / f"paytools-{version}-Linux-{gnu_cpu}"
            _write(static / "bin/paycalc", f'#!/bin/sh\necho "paycalc {version}"\n', 0o755)
            files[f"{static.name}.tar.gz"] = work / f"{static.name}.tar.gz"
            _tarball(files[f"{static.name}.tar.gz"], static, _tree_names(static))
        missing = [name for name, path in files.items() if not path.is_file()]
        if missing:
            raise CommandFailed(f"the build of {version} for {arch} made no {' '.join(missing)}")
        self._binaries[(version, arch)] = files
        return files


def write_sums(release):
    """RELEASE's SHA256SUMS over every file but the signatures."""
    names = sorted(p.name for p in release.iterdir() if p.is_file() and not p.name.endswith(".asc") and p.name != "SHA256SUMS")
    (release / "SHA256SUMS").write_text("".join(f"{sha256(release / name)}  {name}\n" for name in names))


class Releases:
    """make_release, writing into FOLDER."""

    def __init__(self, builds, keys, folder):
        self.builds, self.keys, self.folder = builds, keys, Path(folder)
        self.count = itertools.count(1)

    def __call__(self, version="1.0.0", *, arch=None, signer=None, files=None):
        arch = arch or native_arch()
        available = {**self.builds.source(version), **self.builds.binaries(version, arch)}
        if files is not None:
            unknown = [pattern for pattern in files if not fnmatch.filter(available, pattern)]
            if unknown:
                raise LookupError(f"a release of {version} for {arch} has no {' '.join(unknown)}: it has {' '.join(sorted(available))}")
            available = {name: path for name, path in available.items() if any(fnmatch.fnmatch(name, p) for p in files)}
        out = self.folder / f"release-{version}-{arch}-{next(self.count)}"
        out.mkdir(parents=True)
        for name, path in available.items():
            shutil.copyfile(path, out / name)
        signer = signer or self.keys.repo
        tarball = out / f"paytools-{version}.tar.gz"
        if tarball.exists():
            self.keys.sign(tarball, signer)
        write_sums(out)
        self.keys.sign(out / "SHA256SUMS", signer)
        return out


@pytest.fixture(scope="session")
def builds(tmp_path_factory):
    return Builds(tmp_path_factory.mktemp("builds"))


@pytest.fixture(scope="session")
def releases_in(builds, keys):
    """A make_release that writes into the folder given: for fixtures wider than a test."""
    return lambda folder: Releases(builds, keys, folder)


@pytest.fixture
def make_release(releases_in, tmp_path):
    """make_release(version="1.0.0", *, arch=the machine's, signer=keys.repo, files=None): a
    release folder under tmp_path; FILES (names or glob patterns) keeps only those."""
    return releases_in(tmp_path)


@pytest.fixture(scope="session")
def resign(keys):
    """resign(release, key): its SHA256SUMS made again over every file but the signatures, and
    signed by KEY, so that only what the test changed is wrong with it."""

    def resign(release, key):
        release = Path(release)
        for name in ("SHA256SUMS", "SHA256SUMS.asc"):
            (release / name).unlink(missing_ok=True)
        write_sums(release)
        keys.sign(release / "SHA256SUMS", key)

    return resign


@pytest.fixture(scope="session")
def change_deb(tmp_path_factory):
    """change_deb(deb, out, edit): DEB unpacked, EDIT(tree) run on it (its exception stops it),
    its md5sums made again, built as OUT."""
    scratch = tmp_path_factory.mktemp("change-deb")
    count = itertools.count(1)

    def change_deb(deb, out, edit):
        tree = scratch / str(next(count))
        run("dpkg-deb", "-R", deb, tree)
        edit(tree)
        files = sorted(p for p in tree.rglob("*") if p.is_file() and not p.is_symlink() and "DEBIAN" not in p.relative_to(tree).parts)
        (tree / "DEBIAN/md5sums").write_text("".join(f"{hashlib.md5(p.read_bytes()).hexdigest()}  {p.relative_to(tree)}\n" for p in files))
        run("dpkg-deb", "--root-owner-group", "-b", tree, out)
        shutil.rmtree(tree)
        return Path(out)

    return change_deb


# --- The publisher -----------------------------------------------------------------------


def snapshot(folder):
    """Every entry under FOLDER: its mode, size, mtime, link target or SHA-256."""
    entries = {}
    for where, folders, files in os.walk(folder):
        for name in folders + files:
            path = Path(where, name)
            status = path.lstat()
            target = os.readlink(path) if stat.S_ISLNK(status.st_mode) else None
            digest = sha256(path) if stat.S_ISREG(status.st_mode) else None
            entries[str(path.relative_to(folder))] = (status.st_mode, status.st_size, status.st_mtime_ns, target, digest)
    return entries


def differences(before, after):
    changed = [f"gone: {name}" for name in sorted(before.keys() - after.keys())]
    changed += [f"new: {name}" for name in sorted(after.keys() - before.keys())]
    changed += [f"changed: {name}" for name in sorted(before.keys() & after.keys()) if before[name] != after[name]]
    return changed


class Publisher:
    """packaging/repository.py, run as its users run it, publishing REPO (REPO_DIR)."""

    script = PACKAGING / "repository.py"

    def __init__(self, repo, url):
        self.repo = Path(repo)
        self.url = url

    def command(self, *arguments):
        arguments = [str(argument) for argument in arguments]
        url = [] if "--url" in arguments else ["--url", self.url]
        return ["/usr/bin/python3", str(self.script), *url, *arguments]

    def run(self, *arguments, status=0, env=None):
        """Its CompletedProcess; the test fails, showing its standard error, when its exit
        status is not STATUS."""
        command = self.command(*arguments)
        done = subprocess.run(command, cwd=CHECKOUT, env={**os.environ, **(env or {})}, capture_output=True, text=True, timeout=900)
        if done.returncode != status:
            pytest.fail(f"{shlex.join(command)}\nexit status {done.returncode}, not {status}; its standard error:\n{done.stderr}"
                        f"its standard output:\n{done.stdout}", pytrace=False)
        return done

    def refuses(self, message, *arguments):
        """A run refused: exit status 1, a line `repository: ...MESSAGE...` (a substring or a
        compiled regex) on standard error, and REPO_DIR and all beside it as they were."""
        parent = self.repo.parent
        existed = os.path.lexists(self.repo)
        before = snapshot(parent) if parent.exists() else None
        done = self.run(*arguments, status=1)
        said = [line for line in done.stderr.splitlines() if line.startswith("repository: ")]
        found = [line for line in said if (message.search(line) if isinstance(message, re.Pattern) else message in line)]
        if not found:
            wanted = message.pattern if isinstance(message, re.Pattern) else message
            pytest.fail(f"refused, but no line 'repository: ...{wanted}...' on its standard error:\n{done.stderr}", pytrace=False)
        after = snapshot(parent) if parent.exists() else None
        if before is None:
            assert after is None or not after, f"a refused run made {parent}: {sorted(after)}"
        else:
            changed = differences(before, after)
            assert not changed, "a refused run changed what is beside REPO_DIR:\n" + "\n".join(changed[:20])
        if not existed:
            assert not os.path.lexists(self.repo), f"a refused run made {self.repo}"
        return done

    def start(self, *arguments, env=None, output=None):
        """The run as a process of its own (its own process group, as a service manager starts
        it, SIGHUP, SIGINT and SIGTERM at their defaults), its output into OUTPUT or a pipe."""
        out = open(output, "w") if output else subprocess.PIPE
        try:
            return subprocess.Popen(self.command(*arguments), cwd=CHECKOUT, env={**os.environ, **(env or {})}, text=True,
                                    stdout=out, stderr=subprocess.STDOUT if output else subprocess.PIPE, start_new_session=True,
                                    restore_signals=True)
        finally:
            if output:
                out.close()

    @staticmethod
    def wait_for(path, process, timeout=300):
        """Until PATH exists: the run that PROCESS is got to the moment it holds at."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if process.poll() is not None:
                out, err = process.communicate()
                pytest.fail(f"the run ended (exit status {process.returncode}) before it held at the moment asked:\n{out or ''}{err or ''}",
                            pytrace=False)
            if time.monotonic() > deadline:
                pytest.fail(f"the run did not reach the moment asked within {timeout} s", pytrace=False)
            time.sleep(0.05)


@pytest.fixture(scope="session")
def publisher_for(server, keys):
    """A publisher of the REPO_DIR given, for fixtures wider than a test."""
    return lambda repo: Publisher(repo, server.url)


@pytest.fixture
def publisher(publisher_for, tmp_path):
    """packaging/repository.py publishing tmp_path/repository, --url the server's unless given."""
    return publisher_for(tmp_path / "repository")


# --- The server --------------------------------------------------------------------------


class Server:
    """nginx over HTTPS on 127.0.0.1, with a certificate of a CA made for the run."""

    def __init__(self, folder):
        self.folder = folder
        self.www = folder / "www"
        self.www.mkdir()
        self.ca = folder / "ca.crt"
        self.log = folder / "access.log"
        self._make_certificates()
        self.port = None
        for port in range(8443, 8464):
            if self._start(port):
                self.port = port
                break
        if self.port is None:
            raise CommandFailed("nginx found no free port from 8443 to 8463")
        self.url = f"https://127.0.0.1:{self.port}/paytools"

    def _make_certificates(self):
        folder = self.folder
        # Valid past the Release's Valid-Until: the expiry tests move apt's clock.
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "60",
            "-subj", "/CN=paytools test CA", "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign",
            "-keyout", folder / "ca.key", "-out", self.ca)
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", folder / "server.key", "-out", folder / "server.csr")
        (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", folder / "server.csr", "-CA", self.ca, "-CAkey", folder / "ca.key", "-days", "60",
            "-extfile", folder / "server.ext", "-out", folder / "server.crt")

    def _config(self, port, access_log=False):
        folder = self.folder
        # Its workers run as root: they read the trees wherever the tests write them.
        (folder / "nginx.conf").write_text(
            f"user root; pid {folder / 'nginx.pid'}; error_log {folder / 'error.log'};\n"
            "events {}\n"
            f"http {{ access_log {self.log if access_log else 'off'}; default_type application/octet-stream;\n"
            f"    server {{ listen 127.0.0.1:{port} ssl; root {self.www};\n"
            f"        ssl_certificate {folder / 'server.crt'}; ssl_certificate_key {folder / 'server.key'}; }} }}\n")

    def _start(self, port):
        self._config(port)
        started = subprocess.run(["nginx", "-e", str(self.folder / "error.log"), "-c", str(self.folder / "nginx.conf")],
                                 capture_output=True, text=True, timeout=30)
        if started.returncode == 0:
            return True
        said = started.stderr + (self.folder / "error.log").read_text(errors="replace")
        if "Address already in use" in said:
            return False
        raise CommandFailed(f"nginx did not start:\n{said}")

    def serve(self, path):
        """https://127.0.0.1:PORT/paytools serves PATH from now on."""
        link = self.www / f".paytools.{uuid.uuid4().hex}"
        link.symlink_to(Path(path).absolute())
        os.replace(link, self.www / "paytools")

    def get(self, path):
        return subprocess.run(["curl", "-fsS", "--cacert", str(self.ca), f"https://127.0.0.1:{self.port}/{path}"],
                              capture_output=True, timeout=30).returncode

    def _reload(self, access_log):
        self._config(self.port, access_log)
        run("nginx", "-e", self.folder / "error.log", "-c", self.folder / "nginx.conf", "-s", "reload")
        # Effective once a new worker logs, or no longer logs, a request.
        for _ in range(200):
            probe = f"probe-{uuid.uuid4().hex}"
            self.get(probe)
            logged = self.log.exists() and probe in self.log.read_text(errors="replace")
            if logged == access_log:
                return
            time.sleep(0.05)
        raise CommandFailed(f"nginx's access log was not turned {'on' if access_log else 'off'}")

    @contextlib.contextmanager
    def access_log(self):
        """Within it, nginx logs each request; yields a function giving the lines logged since."""
        self._reload(True)
        start = self.log.stat().st_size
        try:
            yield lambda: self.log.read_bytes()[start:].decode(errors="replace").splitlines()
        finally:
            self._reload(False)

    def stop(self):
        pid = int((self.folder / "nginx.pid").read_text())
        os.kill(pid, 15)
        for _ in range(100):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """nginx serving over HTTPS: server.serve(path), server.url, server.ca."""
    folder = tmp_path_factory.mktemp("server")
    folder.chmod(0o755)
    served = Server(folder)
    try:
        yield served
    finally:
        served.stop()


# --- Debian roots ------------------------------------------------------------------------


class DebianRoot:
    """A clean root of a Debian suite, entered with chroot."""

    def __init__(self, path, suite):
        self.path, self.suite = path, suite

    def __truediv__(self, inside):
        return self.path / str(inside).lstrip("/")

    def run(self, *command, env={}, check=True, input=None, timeout=900):
        """COMMAND in the root as root, with nothing of this environment but ENV's variables."""
        full = ["chroot", str(self.path), "env", "-i", f"PATH={ROOT_PATH}", "HOME=/root", "LC_ALL=C.UTF-8",
                "DEBIAN_FRONTEND=noninteractive", *(f"{name}={value}" for name, value in env.items()), *map(str, command)]
        done = subprocess.run(full, capture_output=True, text=True, input=input, timeout=timeout)
        if check and done.returncode != 0:
            raise CommandFailed(f"in the {self.suite} root: {shlex.join(map(str, command))}: exit status {done.returncode}\n"
                                f"{done.stdout}{done.stderr}")
        return done

    def installed(self, package):
        """PACKAGE's installed version, None when it is not installed."""
        done = self.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}|${Version}", package, check=False)
        status, _, version = done.stdout.partition("|")
        return version if done.returncode == 0 and status.strip() == "ii" else None


@pytest.fixture(scope="session")
def debian_root(tmp_path_factory, server):
    """debian_root(suite, name="root"): a root of SUITE of the session's own, one for each NAME,
    unpacked from packaging/debian-chroot.sh's tarball, which trusts the run's CA once
    ca-certificates is installed."""
    if os.geteuid() != 0:
        pytest.skip("the Debian roots are entered with chroot, which needs root: run as root, as CI does")
    roots = {}

    def make(suite, name="root"):
        if (suite, name) in roots:
            return roots[(suite, name)]
        tarball = run(PACKAGING / "debian-chroot.sh", suite, timeout=1800).stdout.strip()
        path = tmp_path_factory.mktemp(f"{name}-{suite}")
        run("tar", "-xf", tarball, "-C", path, timeout=600)
        shutil.copyfile("/etc/resolv.conf", path / "etc/resolv.conf")
        # A user answers apt's questions; README's lines are run as they stand. A chroot has no
        # /dev/pts for dpkg's terminal log.
        (path / "etc/apt/apt.conf.d/90paytools-tests").write_text('APT::Get::Assume-Yes "true";\nDpkg::Use-Pty "false";\n')
        # The run's CA, trusted as a user's system trusts the public ones.
        (path / "usr/local/share/ca-certificates").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(server.ca, path / "usr/local/share/ca-certificates/paytools-tests.crt")
        roots[(suite, name)] = DebianRoot(path, suite)
        return roots[(suite, name)]

    yield make
    # Each is a whole Debian: a session leaves none of them behind.
    for root in roots.values():
        shutil.rmtree(root.path, ignore_errors=True)


# --- README ------------------------------------------------------------------------------


class Readme:
    """README's "Install from the repository", its ``` blocks as README has them: setup (the
    first: what a minimal Debian lacks), fetch_keys, apt and dnf (each the one block that
    writes apt's, or dnf's, repository)."""

    def __init__(self, text):
        self.blocks, block, in_section = [], None, False
        for line in text.splitlines():
            if line.startswith("## "):
                in_section = line == "## Install from the repository"
            elif in_section and line.startswith("```"):
                if block is None:
                    block = []
                else:
                    self.blocks.append("\n".join(block) + "\n")
                    block = None
            elif block is not None:
                block.append(line)
        if not self.blocks:
            raise LookupError("README.md has no ``` blocks under ## Install from the repository")
        self.setup = self.blocks[0]
        self.fetch_keys = self._one("fetch_keys() {")
        self.apt = self._one("/etc/apt/sources.list.d/")
        self.dnf = self._one("/etc/yum.repos.d/")

    def _one(self, marker):
        found = [block for block in self.blocks if marker in block]
        if len(found) != 1:
            raise LookupError(f"README's section has {len(found)} ``` blocks with {marker}, not one")
        return found[0]


@pytest.fixture(scope="session")
def readme():
    """README's steps of "Install from the repository": readme.setup, .fetch_keys, .apt, .dnf."""
    return Readme((CHECKOUT / "README.md").read_text())
