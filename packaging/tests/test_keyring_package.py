"""The keyring package as apt users get it: what it installs, its fields, its bytes, lintian."""

import datetime
import gzip
import io
import os
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest
from debian import changelog, debfile

from paytools_release import keyring
from paytools_release.errors import Refusal

VERSION = "20260104.120000"
WHEN = datetime.datetime(2026, 1, 4, 12, 0, tzinfo=datetime.timezone.utc)
FINGERPRINTS = ["0123456789ABCDEF0123456789ABCDEF01234567", "FEDCBA9876543210FEDCBA9876543210FEDCBA98"]
# The package only carries the keyring: any bytes will do, all 256 values among them.
KEYRING_BYTES = bytes(range(256)) * 8
DOC = "usr/share/doc/paytools-archive-keyring"
# packaging/sbuild.conf's lintian options, with none of its tags suppressed: the .deb gives none.
LINTIAN = ["lintian", "--pedantic", "--display-info", "--display-experimental",
           "--fail-on", "error,warning,info,pedantic,experimental"]


@pytest.fixture(scope="module")
def keyring_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("keys") / "keys.pgp"
    path.write_bytes(KEYRING_BYTES)
    return path


@pytest.fixture(scope="module")
def deb(keyring_file, tmp_path_factory):
    return keyring.build(keyring_file, VERSION, WHEN, FINGERPRINTS, tmp_path_factory.mktemp("out"))


def members(deb):
    """The .deb's files (not folders), by path, with their bytes."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, stdout=subprocess.PIPE).stdout
    with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
        return {
            member.name.removeprefix("./"): archive.extractfile(member).read()
            for member in archive.getmembers()
            if not member.isdir()
        }


def test_installs_the_keyring_and_its_docs_alone(deb):
    assert deb.name == f"paytools-archive-keyring_{VERSION}_all.deb"
    files = members(deb)
    assert sorted(files) == [
        f"{DOC}/changelog.gz",
        f"{DOC}/copyright",
        "usr/share/keyrings/paytools-archive-keyring.pgp",
    ]
    assert files["usr/share/keyrings/paytools-archive-keyring.pgp"] == KEYRING_BYTES
    assert files[f"{DOC}/copyright"] == (Path(keyring.SOURCE) / "debian/copyright").read_bytes()
    (entry,) = changelog.Changelog(gzip.decompress(files[f"{DOC}/changelog.gz"]).decode())
    assert (entry.package, str(entry.version), entry.distributions, entry.urgency) == (
        "paytools-archive-keyring", VERSION, "stable", "medium")
    assert entry.author == "paytools developers <paytools-devel@example.org>"
    assert entry.date == "Sun, 04 Jan 2026 12:00:00 +0000"
    assert [line.strip() for line in entry.changes() if line.strip()] == [
        "* The keys that apt accepts for the repository:", *FINGERPRINTS]


@pytest.mark.parametrize("field, value", [
    ("Package", "paytools-archive-keyring"),
    ("Version", VERSION),
    ("Architecture", "all"),
    ("Multi-Arch", "foreign"),
    ("Section", "misc"),
    ("Priority", "optional"),
])
def test_control_field(deb, field, value):
    assert debfile.DebFile(str(deb)).debcontrol().get(field) == value


def test_same_inputs_give_the_same_bytes(deb, keyring_file, tmp_path, monkeypatch):
    # Elsewhere, later, from a source tree and a keyring with other times, with another
    # SOURCE_DATE_EPOCH in the caller's environment.
    source = tmp_path / "elsewhere" / "keyring"
    shutil.copytree(keyring.SOURCE, source)
    old = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc).timestamp()
    for path in [source, *source.rglob("*")]:
        os.utime(path, (old, old))
    copy = tmp_path / "keys.pgp"
    shutil.copy(keyring_file, copy)
    os.utime(copy, (old, old))
    monkeypatch.setattr(keyring, "SOURCE", source)
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1000000000")
    monkeypatch.chdir(tmp_path)
    again = keyring.build(copy, VERSION, WHEN, FINGERPRINTS, tmp_path / "out")
    assert subprocess.run(["cmp", deb, again]).returncode == 0


def test_lintian_passes(deb):
    result = subprocess.run([*LINTIAN, deb], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("change, message", [
    ({"keyring": "missing.pgp"}, "missing.pgp: no keyring there"),
    ({"version": "1.0-1"}, "1.0-1 has a Debian revision"),
    ({"when": datetime.datetime(2026, 1, 4, 12, 0)}, "is not in UTC"),
    ({"fingerprints": ["0123456789abcdef"]}, "'0123456789abcdef' is not a key's full fingerprint"),
    ({"fingerprints": []}, "no keys to name"),
])
def test_refuses(keyring_file, tmp_path, change, message):
    arguments = {"keyring": keyring_file, "version": VERSION, "when": WHEN,
                 "fingerprints": FINGERPRINTS, "out_dir": tmp_path / "out"}
    if "keyring" in change:
        change = {"keyring": tmp_path / change["keyring"]}
    with pytest.raises(Refusal, match=message):
        keyring.build(**{**arguments, **change})
    assert not (tmp_path / "out").exists()


def test_a_failed_build_says_why_in_one_line(keyring_file, tmp_path, monkeypatch):
    source = tmp_path / "keyring"
    shutil.copytree(keyring.SOURCE, source)
    with open(source / "debian/install", "a", encoding="utf-8") as install:
        install.write("missing.file usr/share/keyrings/\n")
    monkeypatch.setattr(keyring, "SOURCE", source)
    with pytest.raises(Refusal) as refusal:
        keyring.build(keyring_file, VERSION, WHEN, FINGERPRINTS, tmp_path / "out")
    assert str(refusal.value) == (f"paytools-archive-keyring {VERSION}: dpkg-buildpackage failed (exit status 2): "
                                  "dh_install: error: missing files, aborting")
    assert "missing.file" in refusal.value.__notes__[0]
