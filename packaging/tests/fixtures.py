"""What the repository's tests and its benchmark make: keys of their own, tiny releases shaped as
packaging/release.sh writes them (built once per version and architecture), the commands they
run. Plain Python: conftest.py makes fixtures of them, bench/repository.py uses them as they are.
"""

import fnmatch
import gzip
import hashlib
import io
import itertools
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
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


def refused(done, line, *, status=1, alone=False):
    """DONE, a tool's CompletedProcess (text), refused: exit status STATUS (None: any but 0) and
    LINE (a whole line, or a compiled regex one matches) on its standard error, with ALONE its
    only line. The test fails otherwise, showing what it said."""
    lines = done.stderr.splitlines()
    said = [said for said in lines if (line.search(said) if isinstance(line, re.Pattern) else said == line)]
    wanted = line.pattern if isinstance(line, re.Pattern) else line
    if (done.returncode == 0 if status is None else done.returncode != status) or not said or (alone and len(lines) != 1):
        pytest.fail(f"not refused with exit status {status or 'not 0'} and {'only ' if alone else ''}the line {wanted!r}: exit status "
                    f"{done.returncode}; standard error:\n{done.stderr}standard output:\n{done.stdout}", pytrace=False)
    return done


def readme_blocks(section):
    """The ``` blocks of README's SECTION (its "## ..." heading line), as README has them:
    lists of lines."""
    blocks, block, in_section = [], None, False
    for line in (CHECKOUT / "README.md").read_text().splitlines():
        if line.startswith("## "):
            in_section = line == section
        elif in_section and line.startswith("```"):
            if block is None:
                block = []
            else:
                blocks.append(block)
                block = None
        elif block is not None:
            block.append(line)
    return blocks


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# --- Keys --------------------------------------------------------------------------------


def _faked(moment):
    """gpg's --faked-system-time for MOMENT (seconds since the epoch, or a datetime), if any."""
    if moment is None:
        return []
    return ["--faked-system-time", str(int(moment.timestamp() if hasattr(moment, "timestamp") else moment))]


class Keys:
    """The session's GNUPGHOME and what the tests do with its keys."""

    def __init__(self, home):
        self.home = home
        self._names = itertools.count(1)
        self.repo = self.new("paytools repository <repository@paytools.example.org>")
        self.next = self.new("paytools next key <next@paytools.example.org>")
        self.other = self.new("not paytools <other@example.org>")

    def gpg(self, *arguments, faked_time=None, input=None):
        """gpg's standard output, on the session's keyring."""
        done = gpg_keys.gpg(*arguments, home=self.home, options=["--passphrase", "", *_faked(faked_time)],
                            data=input.encode() if input is not None else None)
        return done.decode()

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
        fingerprint = self._created(done, "P")
        self.add_subkey(fingerprint, expire=expire, faked_time=faked_time)
        return fingerprint

    def add_subkey(self, fpr, *, expire="1y", faked_time=None):
        done = self.gpg("--status-fd", "1", "--quick-add-key", fpr, "ed25519", "sign", expire, faked_time=faked_time)
        return self._created(done, "S")

    def key(self, fpr):
        """The primary key FPR as gpg lists it (paytools_release.keys.Key)."""
        key = gpg_keys.listed(fpr, home=self.home)
        if key is None:
            raise LookupError(f"gpg lists no primary key {fpr}")
        return key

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
        gpg_keys.sign(path, key, output, clear=clear, home=self.home, options=_faked(faked_time))
        return output

    def export(self, *fprs):
        """The keys, binary, minimal."""
        return gpg_keys.export(fprs, home=self.home)

    def signer(self, signature, data, *accepted):
        """The primary key, one of ACCEPTED, whose key made SIGNATURE (DATA None when
        clearsigned), as gpgv's status lines say (GOODSIG and VALIDSIG); paytools_release's Refusal otherwise."""
        keyring = self.home / f"gpgv-{uuid.uuid4().hex}.pgp"
        keyring.write_bytes(self.export(*accepted))
        try:
            return signatures.verify(signature, data, keyring, accepted).primary
        finally:
            keyring.unlink()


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


def write_md5sums(tree):
    """TREE's DEBIAN/md5sums, of the files of the package unpacked there, as dpkg-deb -R
    leaves it (links have none)."""
    files = sorted(p for p in tree.rglob("*") if p.is_file() and not p.is_symlink() and "DEBIAN" not in p.relative_to(tree).parts)
    (tree / "DEBIAN/md5sums").write_text("".join(f"{hashlib.md5(p.read_bytes()).hexdigest()}  {p.relative_to(tree)}\n" for p in files))


def _build_deb(tree, out):
    write_md5sums(tree)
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
    for every architecture, as a real release's .dsc is; a real .src.rpm differs by
    architecture) and each version and architecture."""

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
        row = project.architecture(arch)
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
            "Build-Origin": "Debian", "Build-Architecture": project.native(),
            "Installed-Build-Depends": "\n debhelper (= 13.11.4)",
        }).dump())
        files[buildinfo.name] = buildinfo
        self._rpmbuild(version, work, "-bb", "--target", cpu)
        for name in (f"paytools-{version}-1.{cpu}.rpm", f"paytools-debuginfo-{version}-1.{cpu}.rpm"):
            files[name] = work / "out" / name
        # The static programs' tarball, where the architecture's toolchain links static PIEs.
        if row["static-pie"] != "-":
            gnu_cpu = project.dpkg_architecture(arch, "DEB_HOST_GNU_CPU")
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
        arch = arch or project.native()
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
