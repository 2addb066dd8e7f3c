#!/usr/bin/python3
"""Checks what only a release folder written by packaging/release.sh, of any architecture, can
show (the tools that made each artefact check the rest as they make it):

    packaging/check-packages.py [--signer FINGERPRINT] RELEASE_DIR

With --signer, the release must be signed by that key of gpg's keyring and no other; without
it, it must be unsigned. The checks run in order and the first that fails ends the run: one
line on standard error "check-packages: [CHECK] why" and exit status 1; a usage error is exit
status 2. What each check guards: docs/releasing.md; each one refusing its own fault:
packaging/tests/test_check_packages.py.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from debian import deb822  # noqa: E402
from debian.debian_support import Version  # noqa: E402

from paytools_release import keys, packages, programs, project, release, signatures, tree  # noqa: E402
from paytools_release.errors import Refusal  # noqa: E402

# The oldest C library the packages promise to install with (docs/architectures.md).
GLIBC_FLOOR = "2.34"
# The glibc release that brought a symbol version with no number of its own.
GLIBC_RELEASE_OF = {"GLIBC_ABI_DT_RELR": "2.36"}
# Where the static programs' tarball keeps what a user reads, beside bin/.
TARBALL_DOCUMENTS = [f"share/man/man1/{program}.1.gz" for program in programs.PROGRAMS] + ["share/doc/paytools/copyright"]


def fingerprint(value):
    if not re.fullmatch(r"[0-9A-Fa-f]{40}", value):
        raise argparse.ArgumentTypeError(f"{value!r} is not a key's full fingerprint (40 hex digits)")
    return value.upper()


def arguments():
    parser = argparse.ArgumentParser(
        prog="packaging/check-packages.py", allow_abbrev=False,
        description="Checks what only a release folder of packaging/release.sh can show.")
    parser.add_argument("--signer", type=fingerprint, metavar="FINGERPRINT",
                        help="the key that must have signed the release, alone; without it, the release must be unsigned")
    parser.add_argument("release", metavar="RELEASE_DIR", type=Path)
    return parser.parse_args()


def run(*command, cwd=None):
    """COMMAND's output, standard error with it; Refusal with its last line when it fails."""
    try:
        done = subprocess.run([str(word) for word in command], cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    except FileNotFoundError:
        raise Refusal(f"no {command[0]} on PATH") from None
    if done.returncode != 0:
        lines = done.stdout.strip().splitlines()
        raise Refusal(f"{command[0]} failed: " + (lines[-1] if lines else f"exit status {done.returncode}"))
    return done.stdout


class Release:
    """The release folder's files that the checks read, found by name, and its architecture."""

    def __init__(self, folder, signer, work):
        self.folder, self.signer, self.work = folder, signer, work
        if not folder.is_dir():
            raise Refusal(f"{folder}: not a folder")
        self.names = tree.listing(folder)
        self.deb = self.one(r"paytools_.*\.deb", "paytools_*.deb")
        self.arch = packages.deb_control(self.deb).get("Architecture", "")
        row = project.architecture(self.arch)
        self.cpu = project.dpkg_architecture(self.arch, "DEB_HOST_GNU_CPU")
        self.runner = project.runner(self.arch)
        self.tarball = self.one(r"paytools-[0-9.]+\.tar\.gz", "paytools-VERSION.tar.gz")
        self.rpm = self.one(rf"paytools-[0-9.]+-1\.{re.escape(row['rpm'])}\.rpm", f"paytools-VERSION-1.{row['rpm']}.rpm")
        self.debuginfo = self.one(rf"paytools-debuginfo-.*\.{re.escape(row['rpm'])}\.rpm", f"paytools-debuginfo-*.{row['rpm']}.rpm")
        # Where the architecture's toolchain links no static PIE, there is no such tarball.
        self.archive = None
        if row["static-pie"] != "-":
            self.archive = self.one(rf"paytools-.*-Linux-{re.escape(self.cpu)}\.tar\.gz", f"paytools-*-Linux-{self.cpu}.tar.gz")

    def one(self, pattern, label):
        matches = [name for name in self.names if re.fullmatch(pattern, name)]
        if len(matches) != 1:
            raise Refusal(f"{self.folder} holds {len(matches)} files {label}, not one")
        return self.folder / matches[0]


def check_sums(rel):
    sums = release.check_in_place(rel.folder)
    yield f"SHA256SUMS: every artefact ({len(sums)}), and they match"


def check_signatures(rel):
    signed = [name for name in rel.names if name.endswith(".asc")]
    if rel.signer is None:
        if signed:
            raise Refusal("the release is signed: name the key that must have signed it with --signer FINGERPRINT")
        yield "not signed, as expected without --signer"
        return
    for name in (release.SUMS, rel.tarball.name):
        if f"{name}.asc" not in signed:
            raise Refusal(f"no signature of {name} (SHA256SUMS and the source tarball must be signed)")
    # Non-minimal: a minimal export leaves out an expired subkey, and gpgv could then not say
    # that a signature is by one.
    keyring = rel.work / "signer.pgp"
    keyring.write_bytes(keys.export([rel.signer], minimal=False))
    if keyring.stat().st_size == 0:
        raise Refusal(f"gpg has no key {rel.signer} to check the signatures with")
    # Every signature beside SHA256SUMS signs a file it lists: the sums check saw to that.
    for name in signed:
        try:
            signatures.verify(rel.folder / name, rel.folder / name[: -len(".asc")], keyring, [rel.signer])
        except Refusal as refusal:
            raise Refusal(f"{name}: {refusal}") from None
        yield f"{name}: good signature of {rel.signer}"


def within_floor(symbol_version, what):
    """Refusal unless the glibc release that brought SYMBOL_VERSION (GLIBC_2.34, or a Debian
    version of libc6) is at most the floor."""
    number = GLIBC_RELEASE_OF.get(symbol_version, symbol_version.removeprefix("GLIBC_"))
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)+", number):
        raise Refusal(f"{what} requires {symbol_version}, which names no glibc release")
    if Version(number) > Version(GLIBC_FLOOR):
        raise Refusal(f"{what} needs glibc {number}, newer than the oldest the packages promise, {GLIBC_FLOOR}")


def check_dependencies(rel):
    depends = packages.deb_control(rel.deb).get("Depends", "")
    floors = [relation["version"][1]
              for alternatives in deb822.PkgRelation.parse_relations(depends) for relation in alternatives
              if relation["name"] == "libc6" and relation["version"] and relation["version"][0] == ">="]
    if not floors:
        raise Refusal(f"{rel.deb.name}: Depends names no libc6 floor: {depends}")
    for floor in floors:
        within_floor(floor, f"{rel.deb.name} (Depends: {depends})")
    yield f"Depends: {depends}"
    requires = packages.rpm_requires(rel.rpm)
    versions = sorted({version for name in requires for version in re.findall(r"\((GLIBC_[A-Za-z0-9_.]+)\)", name)})
    # As the .deb must name its floor: an .rpm that names no version would install with any.
    if not versions:
        raise Refusal(f"{rel.rpm.name} requires no GLIBC_ version of the C library, so nothing holds it to the floor "
                      f"(Requires: {' '.join(requires)})")
    for version in versions:
        within_floor(version, f"{rel.rpm.name} (Requires {version})")
    yield "Requires of the C library: " + " ".join(name for name in requires if name.startswith(("libc", "ld")))


def check_debuginfo(rel):
    # The Debian package's own debug-symbols test, on the .rpm's files: gdb finds main's source
    # line with nothing but the debuginfo package's files.
    unpacked = rel.work / "rpm"
    unpacked.mkdir()
    for package in (rel.rpm, rel.debuginfo):
        packages.rpm_unpack(package, unpacked)
    test = subprocess.run(
        [str(project.PACKAGING / "debian/tests/debug-symbols"), str(unpacked / "usr/bin/paycalc"),
         "-iex", f"set debug-file-directory {unpacked}/usr/lib/debug"],
        env={**os.environ, "GDB": "gdb-multiarch"}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, errors="replace")
    answer = " ".join(test.stdout.split())
    if test.returncode != 0:
        raise Refusal(f"gdb does not find main of paycalc in ./paycalc/main.cpp with {rel.debuginfo.name}: {answer}")
    yield f"{rel.debuginfo.name}: {answer}"


def check_tarball(rel):
    unpacked = rel.work / "archive"
    unpacked.mkdir()
    run("tar", "-xzf", rel.archive, "-C", unpacked)
    folders = list(unpacked.iterdir())
    if len(folders) != 1 or not folders[0].is_dir():
        raise Refusal("the tarball does not unpack to one folder")
    for path in TARBALL_DOCUMENTS:
        if not (folders[0] / path).is_file():
            raise Refusal(f"the tarball has no {path}")
    # The static programs in a root that holds nothing else (and the emulator, for programs of
    # another architecture, which then finds no C library either), in their standard runs.
    if not (folders[0] / "bin").is_dir():
        raise Refusal("the tarball has no bin/")
    root = rel.work / "empty-root"
    root.mkdir()
    for program in (folders[0] / "bin").iterdir():
        shutil.copy(program, root)
    command = ["unshare", f"--root={root}"]
    if rel.runner:
        emulator = shutil.which(rel.runner[0])
        if emulator is None:
            raise Refusal(f"no {rel.runner[0]} on PATH to run the {rel.arch} programs with (package qemu-user-static)")
        shutil.copy(emulator, root)
        command.append(f"/{rel.runner[0]}")
    passed, said = programs.standard_runs([*command, "/{}"])
    if not passed:
        print(said, end="")
        raise Refusal(f"the static programs' standard runs ({' '.join(command)}) fail: "
                      + " / ".join(line for line in said.splitlines() if line.startswith("FAILED")))
    yield f"{rel.archive.name}: its pages and copyright; in an empty root, every program wrote its bytes and exited as it must"


def main():
    options = arguments()
    check = "setup"
    with tempfile.TemporaryDirectory(prefix="check-packages.") as work:
        try:
            rel = Release(options.release.resolve(), options.signer, Path(work))
            checks = [("sums", check_sums), ("signatures", check_signatures), ("dependencies", check_dependencies),
                      ("debuginfo", check_debuginfo)]
            if rel.archive is not None:
                checks.append(("tarball", check_tarball))
            for check, function in checks:
                print(f"== {check}", flush=True)
                for line in function(rel):
                    print(line, flush=True)
        except Refusal as refusal:
            print(f"check-packages: [{check}] {refusal}", file=sys.stderr)
            return 1
    print(f"check-packages: every check passed for {rel.arch}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
