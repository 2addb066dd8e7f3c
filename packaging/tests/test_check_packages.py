"""packaging/check-packages.py on copies of a real release, each with one fault planted that one
check alone can see: each copy refused by that check, first, saying why; the release as it is,
and signed by a valid subkey, passing every check.

The tests marked `release` need the release packaging/release.sh made and its signer's key in
gpg's keyring (GNUPGHOME); every other run of packaging/tests leaves them out (pytest.ini):

    PAYTOOLS_RELEASE=build/release/ARCH PAYTOOLS_SIGNER=FINGERPRINT \\
        /usr/bin/python3 -m pytest -m release packaging/tests/test_check_packages.py

Selected without the two, they fail, saying so.
"""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest
import rpm
from debian import deb822
from paytools_release import keys as gpg_keys
from paytools_release import packages, project

TOOL = Path(__file__).resolve().parents[1] / "check-packages.py"
# The promise of docs/architectures.md: no C library newer than 2.34. Stated here, not read from
# the tool, which must hold that floor: Depends at 2.34 passes, at 2.35 it is refused.
FLOOR, ABOVE_FLOOR = "2.34", "2.35"
# The keyring that holds the signer's key, as the run was given it: the `keys` fixture points
# GNUPGHOME at its own home once it starts.
SIGNER_HOME = os.environ.get("GNUPGHOME") or str(Path.home() / ".gnupg")


class Real:
    """The release given and its signer."""

    def __init__(self, folder, signer):
        self.folder, self.signer = folder, signer
        self.arch = packages.deb_control(one(folder, r"paytools_.*\.deb")).get("Architecture")


@pytest.fixture(scope="session")
def real():
    folder, signer = os.environ.get("PAYTOOLS_RELEASE"), os.environ.get("PAYTOOLS_SIGNER")
    if not folder or not signer:
        pytest.fail("these tests take a signed release: PAYTOOLS_RELEASE=build/release/ARCH PAYTOOLS_SIGNER=FINGERPRINT, "
                    "the signer's key in GNUPGHOME's keyring", pytrace=False)
    folder = Path(folder).resolve()
    if not (folder / "SHA256SUMS.asc").is_file():
        pytest.fail(f"PAYTOOLS_RELEASE={folder}: not a signed release (no SHA256SUMS.asc)", pytrace=False)
    return Real(folder, signer.upper())


def one(folder, pattern):
    """The one file of FOLDER whose name matches PATTERN."""
    matches = [path for path in folder.iterdir() if re.fullmatch(pattern, path.name)]
    assert len(matches) == 1, f"{folder} holds {len(matches)} files /{pattern}/, not one"
    return matches[0]


def run(*command, env=None, timeout=600):
    """COMMAND run to its end; the test fails, showing what it said, when it fails."""
    done = subprocess.run([str(word) for word in command], env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"{' '.join(map(str, command))}: {said(done)}"
    return done


def check_packages(release, signer=None, home=SIGNER_HOME):
    """check-packages.py on RELEASE, with --signer SIGNER unless None, gpg's keyring HOME's."""
    command = ["/usr/bin/python3", str(TOOL), *(["--signer", signer] if signer else []), str(release)]
    return subprocess.run(command, env={**os.environ, "GNUPGHOME": str(home)}, capture_output=True, text=True, timeout=600)


def said(done):
    return f"exit status {done.returncode}; standard output:\n{done.stdout}standard error:\n{done.stderr}"


# --- Planting ------------------------------------------------------------------------------


class Plant:
    """A copy of the real release to break, and what breaking it takes."""

    def __init__(self, real, folder, keys, resign, change_deb, homes):
        self.real, self.folder, self.keys, self.homes = real, folder, keys, homes
        self._resign, self._change_deb = resign, change_deb
        shutil.copytree(real.folder, folder, symlinks=True)
        self.unsign()

    def file(self, pattern):
        return one(self.folder, pattern)

    def unsign(self):
        # A copy checked without --signer: a copy signed again would pass that check by any key.
        for signature in self.folder.glob("*.asc"):
            signature.unlink()

    def signed_as_given(self):
        for signature in self.real.folder.glob("*.asc"):
            shutil.copyfile(signature, self.folder / signature.name)

    def resum(self):
        """SHA256SUMS made again over what the test changed, unsigned (the suite's resign, its
        signature dropped)."""
        self._resign(self.folder, self.keys.other)
        self.unsign()

    def edit_buildinfo(self):
        path = self.file(r"paytools_.*\.buildinfo")
        with open(path, encoding="utf-8") as file:
            buildinfo = deb822.Deb822(file)
        buildinfo["Source"] = "paytools-altered"
        path.write_text(buildinfo.dump())

    def libc6_floor(self, version):
        """The .deb's Depends: libc6 (>= VERSION), or libc6 with no version for None."""

        def edit(tree):
            control_file = tree / "DEBIAN/control"
            with open(control_file, encoding="utf-8") as file:
                control = deb822.Deb822(file)
            relations = deb822.PkgRelation.parse_relations(control["Depends"])
            libc6 = [relation for alternatives in relations for relation in alternatives if relation["name"] == "libc6"]
            assert libc6, f"the .deb's Depends names no libc6: {control['Depends']}"
            for relation in libc6:
                relation["version"] = (">=", version) if version else None
            control["Depends"] = deb822.PkgRelation.str(relations)
            control_file.write_text(control.dump())

        deb = self.file(r"paytools_.*\.deb")
        self._change_deb(deb, deb, edit)
        self.resum()

    def rpm_requiring(self, requires):
        """The .rpm replaced by one of its name, version and CPU that holds nothing and requires
        REQUIRES alone: what the dependencies check reads of it, before any later check."""
        path = self.file(r"paytools-[0-9.]+-1\.(?!src\.)[^.]+\.rpm")
        header = packages.rpm_header(path)
        version, cpu = packages.text(header[rpm.RPMTAG_VERSION]), packages.text(header[rpm.RPMTAG_ARCH])
        work = self.folder.parent / f"{self.folder.name}.rpmbuild"
        work.mkdir()
        (work / "paytools.spec").write_text(
            f"Name: paytools\nVersion: {version}\nRelease: 1\nSummary: a planted fault\nLicense: MIT\n"
            f"AutoReqProv: no\nRequires: {requires}\n%description\nA planted fault.\n%files\n")
        run("rpmbuild", "-bb", "--nodeps", "--target", cpu, "--define", f"_topdir {work / 'top'}", "--define", f"_rpmdir {work}",
            "--define", "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm", work / "paytools.spec")
        shutil.move(work / path.name, path)
        self.resum()

    def debug_build(self):
        """The .rpm and its debuginfo built again from the .src.rpm as a Debug build, whose debug
        information names the folder it was built in."""
        if self.real.arch != project.native():
            pytest.skip(f"rebuilds the .rpm, which this machine builds for {project.native()} alone, not {self.real.arch}")
        srpm = self.file(r"paytools-.*\.src\.rpm")
        work = self.folder.parent / f"{self.folder.name}.rpmbuild"
        (work / "SOURCES").mkdir(parents=True)
        packages.rpm_unpack(srpm, work / "SOURCES")
        spec = work / "SOURCES/paytools.spec"
        text = spec.read_text()
        assert "-DCMAKE_BUILD_TYPE=None" in text, "the .src.rpm's spec configures no CMAKE_BUILD_TYPE=None to change"
        spec.write_text(text.replace("-DCMAKE_BUILD_TYPE=None", "-DCMAKE_BUILD_TYPE=Debug"))
        built = int(packages.rpm_header(srpm)[rpm.RPMTAG_BUILDTIME])
        for binary in self.folder.glob("*.rpm"):
            if not binary.name.endswith(".src.rpm"):
                binary.unlink()
        env = {**os.environ, "SOURCE_DATE_EPOCH": str(built)}
        run("rpmbuild", "-bb", "--nodeps", "--nocheck", "--define", f"_topdir {work}", "--define", f"_sourcedir {work / 'SOURCES'}",
            "--define", f"_rpmdir {self.folder}", "--define", "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm", spec,
            env=env, timeout=1800)
        self.resum()

    def static_tarball(self, change):
        """The static programs' tarball unpacked, CHANGE(its folder) run on it, packed again."""
        archives = list(self.folder.glob("paytools-*-Linux-*.tar.gz"))
        if not archives:
            pytest.skip(f"the {self.real.arch} release has no static programs' tarball")
        work = self.folder.parent / f"{self.folder.name}.tarball"
        work.mkdir()
        run("tar", "-xzf", archives[0], "-C", work)
        (tree,) = work.iterdir()
        change(tree)
        run("tar", "-czf", archives[0], "-C", work, tree.name)
        self.resum()

    def dynamic_programs(self, tree):
        unpacked = self.folder.parent / f"{self.folder.name}.deb"
        run("dpkg-deb", "-x", self.file(r"paytools_.*\.deb"), unpacked)
        for program in (unpacked / "usr/bin").iterdir():
            shutil.copy(program, tree / "bin" / program.name)


def sums_missing_line(plant):
    sums = plant.folder / "SHA256SUMS"
    lines = sums.read_text().splitlines(keepends=True)
    kept = [line for line in lines if " paytools-dbgsym_" not in line]
    assert len(kept) == len(lines) - 1, "SHA256SUMS has no line of the dbgsym .deb to leave out"
    sums.write_text("".join(kept))


def sums_mismatch(plant):
    with open(plant.file(r"paytools_.*\.buildinfo"), "a") as buildinfo:
        buildinfo.write("\n")


def sums_lists_a_missing_file(plant):
    plant.file(r"paytools_.*\.buildinfo").unlink()


def signature_reordered(plant):
    plant.signed_as_given()
    sums = plant.folder / "SHA256SUMS"
    sums.write_text("".join(reversed(sums.read_text().splitlines(keepends=True))))


def signature_missing(plant):
    plant.signed_as_given()
    plant.file(r"paytools-[0-9.]+\.tar\.gz\.asc").unlink()


def signed_by_another_key(plant):
    """The release altered, and SHA256SUMS and the tarball signed again by another key that the
    keyring holds beside the signer's."""
    plant.edit_buildinfo()
    plant.resum()
    plant.keys.sign(plant.folder / "SHA256SUMS", plant.keys.other)
    plant.keys.sign(plant.file(r"paytools-[0-9.]+\.tar\.gz"), plant.keys.other)


def signed_by(which):
    def plant_signatures(plant):
        for signature in plant.homes["subkeys"].signatures[which].iterdir():
            shutil.copyfile(signature, plant.folder / signature.name)

    return plant_signatures


# Each fault: how it is planted, who must have signed the copy (None: no --signer; "release":
# the signer given; "subkeys": the key whose subkeys signed it), the check that must refuse it
# first, and what it must say (a regular expression; None: the copy must pass every check).
FAULTS = [
    pytest.param(Plant.signed_as_given, "release", None, None, id="the-release-as-given"),
    pytest.param(sums_missing_line, None, "sums", r"paytools-dbgsym_\S+\.deb is not listed in SHA256SUMS", id="sums-missing-line"),
    pytest.param(sums_mismatch, None, "sums", r"paytools_\S+\.buildinfo does not match SHA256SUMS", id="sums-mismatch"),
    pytest.param(sums_lists_a_missing_file, None, "sums", r"SHA256SUMS lists paytools_\S+\.buildinfo, which the folder does not hold",
                 id="sums-lists-a-missing-file"),
    pytest.param(signature_reordered, "release", "signatures", r"SHA256SUMS\.asc: a bad signature", id="signature-reordered"),
    pytest.param(signature_missing, "release", "signatures", r"no signature of paytools-[0-9.]+\.tar\.gz", id="signature-missing"),
    pytest.param(lambda plant: None, "release", "signatures", r"no signature of SHA256SUMS ", id="unsigned-with-signer"),
    pytest.param(Plant.signed_as_given, None, "signatures", r"the release is signed: name the key", id="signed-without-signer"),
    pytest.param(signed_by_another_key, "another", "signatures", r"SHA256SUMS\.asc: signed by [0-9A-F]+, which is not a key of {signer}$",
                 id="signed-by-another-key"),
    pytest.param(signed_by("expired"), "subkeys", "signatures",
                 r"SHA256SUMS\.asc: signed by [0-9A-F]+, a key that expired on [0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}$", id="signed-by-expired-subkey"),
    pytest.param(signed_by("revoked"), "subkeys", "signatures", r"SHA256SUMS\.asc: signed by a revoked key [0-9A-F]+$",
                 id="signed-by-revoked-subkey"),
    pytest.param(signed_by("valid"), "subkeys", None, None, id="signed-by-valid-subkey"),
    pytest.param(lambda plant: plant.libc6_floor(FLOOR), None, None, None, id="depends-at-the-floor"),
    pytest.param(lambda plant: plant.libc6_floor(ABOVE_FLOOR), None, "dependencies",
                 rf"Depends: libc6 \(>= {ABOVE_FLOOR}\)\S* needs glibc {ABOVE_FLOOR}, newer than the oldest the packages promise, {FLOOR}$",
                 id="depends-above-the-floor"),
    pytest.param(lambda plant: plant.libc6_floor(None), None, "dependencies", r"Depends names no libc6 floor", id="depends-without-a-floor"),
    pytest.param(lambda plant: plant.rpm_requiring(f"libc.so.6(GLIBC_{ABOVE_FLOOR})"), None, "dependencies",
                 rf"\(Requires GLIBC_{ABOVE_FLOOR}\) needs glibc {ABOVE_FLOOR}, newer than the oldest the packages promise, {FLOOR}$",
                 id="rpm-requires-above-the-floor"),
    pytest.param(lambda plant: plant.rpm_requiring("libc.so.6"), None, "dependencies", r"requires no GLIBC_ version of the C library",
                 id="rpm-requires-no-glibc-version"),
    pytest.param(Plant.debug_build, None, "debuginfo", r"gdb does not find main of paycalc in \./paycalc/main\.cpp",
                 id="debuginfo-names-a-folder"),
    pytest.param(lambda plant: plant.static_tarball(lambda tree: (tree / "share/man/man1/themecue.1.gz").unlink()), None, "tarball",
                 r"the tarball has no share/man/man1/themecue\.1\.gz$", id="tarball-without-manual-page"),
    pytest.param(lambda plant: plant.static_tarball(plant.dynamic_programs), None, "tarball",
                 r"the static programs' standard runs \(unshare .*\) fail: FAILED: paycalc", id="dynamic-in-static-tarball"),
]


class Subkeys:
    """A key that only certifies, whose subkeys signed the release's SHA256SUMS and source
    tarball: one since expired, one since revoked, one valid."""

    def __init__(self, keys, real, folder):
        self.home = keys.home
        # The key and a subkey valid for a day made ten days ago, the subkey signing then; a
        # second subkey signs now and is then revoked; the key's first subkey signs the copy
        # that must pass.
        past = time.time() - 10 * 86400
        self.key = keys.new("subkeys", faked_time=past)
        valid = keys.subkeys(self.key)[0]
        expired = keys.add_subkey(self.key, expire="1d", faked_time=past)
        revoked = keys.add_subkey(self.key)
        self.signatures = {}
        for which, subkey, when in (("expired", expired, past + 60), ("revoked", revoked, None), ("valid", valid, None)):
            self.signatures[which] = folder / which
            self.signatures[which].mkdir()
            for signed in (real.folder / "SHA256SUMS", one(real.folder, r"paytools-[0-9.]+\.tar\.gz")):
                keys.sign(signed, f"{subkey}!", faked_time=when, output=self.signatures[which] / f"{signed.name}.asc")
        keys.revoke_subkey(self.key, revoked)


@pytest.fixture(scope="module")
def homes(real, keys, tmp_path_factory):
    """The keyrings and signers of the cases: the signer's own, one that holds another key beside
    it, and the subkeys' key's."""
    another = tmp_path_factory.mktemp("another-gnupg")
    another.chmod(0o700)
    signer_key = gpg_keys.export([real.signer], home=SIGNER_HOME)
    assert signer_key, f"gpg has no key {real.signer} in {SIGNER_HOME}"
    gpg_keys.gpg("--import", data=signer_key + keys.export(keys.other), home=another)
    subkeys = Subkeys(keys, real, tmp_path_factory.mktemp("subkey-signatures"))
    return {"release": (real.signer, SIGNER_HOME), "another": (real.signer, another), "subkeys": subkeys,
            None: (None, SIGNER_HOME)}


@pytest.mark.release
@pytest.mark.parametrize("plant_fault, signed_by_whom, check, says", FAULTS)
def test_each_fault_refused_by_its_check(real, keys, resign, change_deb, homes, tmp_path, plant_fault, signed_by_whom, check, says):
    plant = Plant(real, tmp_path / "release", keys, resign, change_deb, homes)
    plant_fault(plant)
    whom = homes[signed_by_whom]
    signer, home = (whom.key, whom.home) if isinstance(whom, Subkeys) else whom
    done = check_packages(plant.folder, signer, home)
    refusals = [line for line in done.stderr.splitlines() if line.startswith("check-packages: [")]
    if check is None:
        assert done.returncode == 0 and not refusals, f"refused; it should pass every check: {said(done)}"
        assert done.stdout.splitlines()[-1] == f"check-packages: every check passed for {real.arch}", said(done)
        return
    assert done.returncode == 1, f"not refused: {said(done)}"
    assert len(refusals) == 1, f"not one refusal: {said(done)}"
    pattern = says.format(signer=re.escape(signer or ""))
    assert re.match(rf"check-packages: \[{check}\] .*{pattern}", refusals[0]), f"not refused by [{check}] saying /{pattern}/: {said(done)}"


@pytest.mark.parametrize("arguments", [[], ["--signer"], ["--signer", "ABC123", "."], ["--signer", "A" * 40], [".", "."]],
                         ids=["nothing", "signer-without-fingerprint", "short-fingerprint", "no-folder", "two-folders"])
def test_usage_errors_exit_2(arguments):
    done = subprocess.run(["/usr/bin/python3", str(TOOL), *arguments], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "usage: packaging/check-packages.py" in done.stderr, said(done)
