"""README's "Installing a release by hand", run as a user pastes it: what it installs, where it stops."""

import os
import subprocess

import pytest
from fixtures import readme_blocks

SECTION = "## Installing a release by hand"
STOP_SIGNATURE = "SHA256SUMS: no valid signature of that key: stop, trust nothing of this download"
TARBALL = "paytools-1.0.0-Linux-x86_64.tar.gz"
# apt as a stand-in that installs nothing and records what it was asked to install.
APT = 'apt() { printf "%s\\n" "$*" >>"$APT_LOG"; }\n'


def stop_file(name):
    return f"{name}: not as SHA256SUMS lists it: stop, do not install it"


def steps(fingerprint, version, file):
    """The verification block, then the install block's line for FILE, filled in as a user
    does: FILE set to the tarball, or left as README names the .deb (file None)."""
    verify, install = readme_blocks(SECTION)
    if file is not None:
        verify = [f"FILE={file}" if line.startswith("FILE=") else line for line in verify]
    command = "tar " if file == TARBALL else "apt install "
    chosen = [line for line in install if line.startswith(command)]
    assert len(chosen) == 1, f"README's install block has {len(chosen)} lines that run {command}"
    text = "\n".join(verify + chosen) + "\n"
    for placeholder, value in ("FINGERPRINT", fingerprint), ("VERSION", version), ("ARCH", "amd64"):
        text = text.replace(placeholder, value)
    return text


def forged_beside(release, keys, resign):
    (release / "paytools_1.0.1-1_amd64.deb").write_bytes(b"forged, and listed nowhere\n")


def changed_under_its_line(release, keys, resign):
    with open(release / "paytools_1.0.0-1_amd64.deb", "ab") as deb:
        deb.write(b"\0")


def signed_by_another_key(release, keys, resign):
    resign(release, keys.other)


def signed_by_a_revoked_subkey(release, keys, resign):
    """Returns the key the user names: its owner revoked the subkey that signed."""
    key = keys.new("revoked subkey")
    subkey = keys.add_subkey(key)
    keys.sign(release / "SHA256SUMS", f"{subkey}!")
    keys.revoke_subkey(key, subkey)
    return key


# version: what the user fills in; file: what FILE is set to (None: README's .deb);
# change: what is done to the genuine release first; stop: the last line said, or None.
CASES = [
    pytest.param("1.0.0", None, None, None, id="genuine-deb"),
    pytest.param("1.0.0", TARBALL, None, None, id="genuine-tarball"),
    pytest.param("1.0.1", None, forged_beside, stop_file("paytools_1.0.1-1_amd64.deb"), id="forged-unlisted"),
    pytest.param("1.0.0", None, changed_under_its_line, stop_file("paytools_1.0.0-1_amd64.deb"), id="listed-changed"),
    pytest.param("1.0.0", None, signed_by_another_key, STOP_SIGNATURE, id="another-key"),
    pytest.param("1.0.0", None, signed_by_a_revoked_subkey, STOP_SIGNATURE, id="revoked-subkey"),
]


@pytest.mark.parametrize("version, file, change, stop", CASES)
def test_installs_only_what_sha256sums_lists(version, file, change, stop, keys, make_release, resign, tmp_path):
    release = make_release("1.0.0", arch="amd64")
    fingerprint = (change(release, keys, resign) if change else None) or keys.repo
    apt_log = tmp_path / "apt.log"
    # sh -e: the steps stop where a user's script of them would.
    done = subprocess.run(["sh", "-euc", APT + steps(fingerprint, version, file)], cwd=release,
                          env={**os.environ, "APT_LOG": str(apt_log)}, capture_output=True, text=True)
    if stop is not None:
        assert done.returncode != 0
        assert done.stderr.splitlines()[-1] == stop, done.stderr
        assert not apt_log.exists(), f"apt was asked to install {apt_log.read_text()}"
        return
    assert done.returncode == 0, done.stderr
    if file == TARBALL:
        assert not apt_log.exists()
        assert (release / TARBALL.removesuffix(".tar.gz") / "bin/paycalc").is_file()
    else:
        assert apt_log.read_text() == "install ./paytools_1.0.0-1_amd64.deb\n"
