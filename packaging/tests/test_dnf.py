"""The published repository as dnf's users see it: README's dnf steps, as far as `dnf install`
(no RPM distribution runs here), in a Debian root with Debian's dnf, which reads the repository
into an --installroot of its own; what dnf refuses; and rpm -K on the served .rpms."""

import itertools
import re
import shutil
import subprocess

import pytest
from fixtures import refused
from paytools_release import project

SUITE = project.SUITES["oldest"]
PLACED = ("etc/pki/rpm-gpg/RPM-GPG-KEY-paytools", "etc/yum.repos.d/paytools.repo")
caches = itertools.count(1)


@pytest.fixture(scope="module")
def root(debian_root, readme):
    """A Debian root with curl, gpg and dnf, and the folders that an RPM distribution has, into
    which README's steps place dnf's key and repository."""
    root = debian_root(SUITE, "dnf")
    root.run("sh", "-eux", "-c", readme.setup)
    root.run("apt-get", "install", "--no-install-recommends", "dnf")
    root.run("mkdir", "-p", "/etc/pki/rpm-gpg", "/etc/yum.repos.d")
    return root


@pytest.fixture(scope="module")
def published(releases_in, publisher_for, keys, tmp_path_factory):
    """A repository of 1.0.0, signed by the repository's key."""
    folder = tmp_path_factory.mktemp("dnf")
    publisher = publisher_for(folder / "repository")
    publisher.run("--sign", keys.repo, publisher.repo, releases_in(folder)("1.0.0"))
    return publisher.repo


def readme_steps(root, readme, url, fingerprints):
    """README's fetch_keys and dnf steps, dnf itself left out, from a root without their files."""
    for placed in PLACED:
        (root / placed).unlink(missing_ok=True)
    return root.run("sh", "-eux", "-c", "dnf() { :; }\n" + readme.fetch_keys + readme.dnf,
                    env={"REPO": url, "FINGERPRINT": fingerprints}, check=False)


def query(root):
    """The versions of paytools that dnf finds through README's files, with a cache of its own."""
    return root.run("dnf", "-y", "-q", "--setopt=reposdir=/etc/yum.repos.d", f"--setopt=cachedir=/var/cache/paytools-tests/{next(caches)}",
                    "--installroot=/srv/dnf-root", "--releasever=/", "--setopt=paytools.skip_if_unavailable=False",
                    "repoquery", "paytools", check=False)


def test_readme_steps_stop_at_a_key_the_homepage_does_not_give(root, readme, published, keys, server):
    server.serve(published)
    done = readme_steps(root, readme, server.url, keys.other)
    refused(done, f"{keys.repo}: not a key that the homepage gives", status=None)
    for placed in PLACED:
        assert not (root / placed).exists(), f"README's steps stopped, but placed /{placed}"


def test_dnf_finds_the_published_version(root, readme, published, keys, server):
    server.serve(published)
    done = readme_steps(root, readme, server.url, f"{keys.other} {keys.repo}")
    assert done.returncode == 0, done.stderr
    found = query(root)
    assert found.returncode == 0, found.stdout + found.stderr
    assert found.stdout.split() == [f"paytools-0:1.0.0-1.{project.architecture(project.native())['dnf']}"]


def changed_after_signing(repomd, keys):
    with open(repomd, "a") as file:
        file.write("<!-- changed after signing -->\n")


def signed_by_other(repomd, keys):
    keys.sign(repomd, keys.other)


def unsigned(repomd, keys):
    repomd.with_name("repomd.xml.asc").unlink()


REFUSED = [
    ("changed-after-signing", changed_after_signing, "repomd.xml GPG signature verification error: Bad GPG signature"),
    ("other-key", signed_by_other, "repomd.xml GPG signature verification error"),
    ("unsigned", unsigned, "GPG verification is enabled, but GPG signature is not available"),
]


@pytest.mark.parametrize("change, reason", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_dnf_refuses_a_repository_it_cannot_trust(root, readme, published, keys, server, tmp_path, change, reason):
    server.serve(published)
    done = readme_steps(root, readme, server.url, keys.repo)
    assert done.returncode == 0, done.stderr
    tree = tmp_path / "served"
    shutil.copytree(published.resolve(), tree, symlinks=True)
    repomds = sorted(tree.glob("rpm/*/repodata/repomd.xml"))
    assert repomds, "the served tree has no rpm/ repository"
    for repomd in repomds:
        change(repomd, keys)
    server.serve(tree)
    found = query(root)
    assert found.returncode != 0, found.stdout
    assert reason in found.stderr, found.stderr


def rpm_k(tmp_path, published, rpm):
    """rpm -K of RPM against the served RPM-GPG-KEY-paytools alone."""
    database = tmp_path / "rpmdb"
    if not database.exists():
        subprocess.run(["rpmkeys", "--dbpath", str(database), "--import", str(published / "RPM-GPG-KEY-paytools")], check=True)
    return subprocess.run(["rpmkeys", "--dbpath", str(database), "--define", "_pkgverify_level signature", "-K", str(rpm)],
                          capture_output=True, text=True)


def test_rpm_takes_the_served_rpms(published, tmp_path):
    rpms = sorted(published.glob("rpm/*/*.rpm"))
    assert rpms
    for rpm in rpms:
        checked = rpm_k(tmp_path, published, rpm)
        assert checked.returncode == 0, checked.stdout + checked.stderr


def unsigned_rpm(published, make_release, tmp_path):
    """The release's own .rpm, which the publisher signs."""
    return next(path for path in make_release("1.0.0", files=["paytools-1.0.0-1.*.rpm"]).glob("*.rpm") if not path.name.endswith(".src.rpm"))


def changed_rpm(published, make_release, tmp_path):
    """A served .rpm, one byte of its payload changed after signing."""
    changed = tmp_path / "changed.rpm"
    shutil.copyfile(next(published.glob("rpm/*/paytools-1.0.0-1.*.rpm")), changed)
    with open(changed, "r+b") as file:
        file.seek(-100, 2)
        byte = file.read(1)
        file.seek(-100, 2)
        file.write(bytes([byte[0] ^ 0xFF]))
    return changed


@pytest.mark.parametrize("rpm, reason", [(unsigned_rpm, r"SIGNATURES NOT OK"), (changed_rpm, r"(SIGNATURES|DIGESTS?) NOT OK")],
                         ids=["unsigned", "changed-after-signing"])
def test_rpm_refuses(published, make_release, tmp_path, rpm, reason):
    checked = rpm_k(tmp_path, published, rpm(published, make_release, tmp_path))
    assert checked.returncode != 0 and re.search(reason, checked.stdout), checked.stdout + checked.stderr
