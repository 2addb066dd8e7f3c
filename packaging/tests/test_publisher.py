"""packaging/repository.py by its command line: what it refuses, each by its message, leaving
REPO_DIR and all beside it as they were; and what it publishes when the served tree has been
written to by someone else, or the keys have changed."""

import os
import re
import shutil
import subprocess
import time

import pytest
from debian import deb822
from fixtures import sha256

ARCH = "amd64"
DEB = "paytools_1.0.0-1_amd64.deb"


def served(repo):
    """The Packages paragraphs that REPO serves for ARCH."""
    text = (repo / "debian/dists/stable/main" / f"binary-{ARCH}" / "Packages").read_text()
    return list(deb822.Packages.iter_paragraphs(text.splitlines(), use_apt_pkg=False))


def gpgv_status(keyring_bytes, signature, tmp_path, data=None):
    """gpgv's status lines for SIGNATURE, checked against those keyring bytes alone."""
    keyring = tmp_path / "check.pgp"
    keyring.write_bytes(keyring_bytes)
    command = ["gpgv", "--status-fd", "1", "--keyring", str(keyring), str(signature)]
    if data:
        command.append(str(data))
    return subprocess.run(command, capture_output=True, text=True).stdout


def good_with(keyring_bytes, signature, tmp_path):
    status = gpgv_status(keyring_bytes, signature, tmp_path)
    return "[GNUPG:] GOODSIG " in status and "[GNUPG:] VALIDSIG " in status and not re.search(r"\] (REVKEYSIG|EXPKEYSIG|BADSIG|ERRSIG) ", status)


# --- Releases with one fault each, refused by their message -------------------------------


def unlisted(release, keys, resign, change_deb):
    shutil.copy(release / DEB, release / "paytools-extra_1_amd64.deb")


def changed_bytes(release, keys, resign, change_deb):
    change_deb(release / DEB, release / DEB, lambda tree: (tree / "usr/bin/paycalc").write_text("#!/bin/sh\necho changed\n"))
    resign(release, keys.repo)


def changed_source(release, keys, resign, change_deb):
    dsc_path = next(release.glob("*.dsc"))
    dsc = deb822.Dsc(dsc_path.read_text())
    dsc["Testsuite"] = "autopkgtest"
    dsc_path.write_text(dsc.dump())
    resign(release, keys.repo)


def edit_control(tree, fields):
    """The control file of the .deb unpacked in TREE, with FIELDS set."""
    control = tree / "DEBIAN/control"
    paragraph = deb822.Deb822(control.read_text())
    paragraph.update(fields)
    control.write_text(paragraph.dump())


def control_edit(name=DEB, **fields):
    """A change of the .deb's control FIELDS, the .deb then named NAME, as its fields now name it."""

    def change(release, keys, resign, change_deb):
        change_deb(release / DEB, release / name, lambda tree: edit_control(tree, fields))
        if name != DEB:
            (release / DEB).unlink()
        resign(release, keys.repo)

    return change


def ships(path, **fields):
    """The .deb changed to ship PATH too, with FIELDS added."""

    def change(release, keys, resign, change_deb):
        def edit(tree):
            target = tree / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(b"planted\n")
            edit_control(tree, fields)

        change_deb(release / DEB, release / DEB, edit)
        resign(release, keys.repo)

    return change


def misnamed(release, keys, resign, change_deb):
    (release / DEB).rename(release / "paytools_9.9-1_amd64.deb")
    resign(release, keys.repo)


def symbolic_link(release, keys, resign, change_deb):
    target = release.parent / "elsewhere.deb"
    (release / DEB).rename(target)
    (release / DEB).symlink_to(target)


def sums_line(line):
    def change(release, keys, resign, change_deb):
        with open(release / "SHA256SUMS", "a") as sums:
            sums.write(line)
        keys.sign(release / "SHA256SUMS", keys.repo)

    return change


def no_final_line_feed(release, keys, resign, change_deb):
    sums = release / "SHA256SUMS"
    sums.write_bytes(sums.read_bytes().rstrip(b"\n"))
    keys.sign(sums, keys.repo)


def huge_sums(release, keys, resign, change_deb):
    (release / "SHA256SUMS").write_bytes(b"0" * (2 << 20))


def signed_by_other(release, keys, resign, change_deb):
    keys.sign(release / "SHA256SUMS", keys.other)


def dsc_field(field):
    """The .dsc's FIELD naming the orig tarball with another digest or size."""

    def change(release, keys, resign, change_deb):
        dsc_path = next(release.glob("*.dsc"))
        dsc = deb822.Dsc(dsc_path.read_text())
        entries = dsc[field]
        key = {"Files": "md5sum", "Checksums-Sha1": "sha1", "Checksums-Sha256": "sha256"}[field]
        entries[0][key] = "0" * len(entries[0][key])
        dsc[field] = entries
        dsc_path.write_text(dsc.dump())
        resign(release, keys.repo)

    return change


def dsc_names_outside(release, keys, resign, change_deb):
    dsc_path = next(release.glob("*.dsc"))
    dsc = deb822.Dsc(dsc_path.read_text())
    entries = dsc["Checksums-Sha256"]
    entries[0]["name"] = "../" + entries[0]["name"]
    dsc["Checksums-Sha256"] = entries
    dsc_path.write_text(dsc.dump())
    resign(release, keys.repo)


RELEASE_FAULTS = [
    ("unlisted", unlisted, "paytools-extra_1_amd64.deb is not listed in SHA256SUMS"),
    ("changed-bytes", changed_bytes, f"{DEB} is published already, with other bytes"),
    ("changed-source", changed_source, "paytools_1.0.0-1.dsc is published already, with other bytes"),
    ("misnamed", misnamed, f"paytools_9.9-1_amd64.deb: its fields name it {DEB}"),
    ("keyring-package", control_edit(Package="paytools-archive-keyring", Version="999", name="paytools-archive-keyring_999_amd64.deb"),
     "paytools-archive-keyring is not a package of this project's"),
    ("stranger", control_edit(Package="stranger", Version="1", name="stranger_1_amd64.deb"), "stranger is not a package of this project's"),
    ("i386", control_edit(Architecture="i386", name="paytools_1.0.0-1_i386.deb"), "i386 is not a released architecture"),
    ("symbolic-link", symbolic_link, f"{DEB}: a symbolic link, not a plain file"),
    ("dot-dot", sums_line(f"{'0' * 64}  ../{DEB}\n"), "is not a checksum and a plain file name"),
    ("lists-itself", sums_line(f"{'0' * 64}  SHA256SUMS\n"), "SHA256SUMS lists SHA256SUMS"),
    ("no-final-line-feed", no_final_line_feed, "SHA256SUMS does not end with a line feed"),
    ("huge-unsigned-sums", huge_sums, "SHA256SUMS: larger than"),
    ("other-key", signed_by_other, "which is not a key of"),
    ("keyring-file-and-replaces", ships("/usr/share/keyrings/paytools-archive-keyring.pgp", Replaces="paytools-archive-keyring"),
     f"{DEB}: Replaces: paytools-archive-keyring, a package outside this project"),
    ("keyring-file", ships("/usr/share/keyrings/paytools-archive-keyring.pgp"),
     f"{DEB} ships /usr/share/keyrings/paytools-archive-keyring.pgp"),
    ("apt-sources", ships("/etc/apt/sources.list.d/evil.list"), f"{DEB} ships /etc/apt/sources.list.d/evil.list"),
    ("yum-repo", ships("/etc/yum.repos.d/evil.repo"), f"{DEB} ships /etc/yum.repos.d/evil.repo"),
    ("rpm-key", ships("/etc/pki/rpm-gpg/RPM-GPG-KEY-evil"), f"{DEB} ships /etc/pki/rpm-gpg/RPM-GPG-KEY-evil"),
    ("breaks", control_edit(Breaks="apt"), f"{DEB}: Breaks: apt, a package outside this project"),
    ("conflicts", control_edit(Conflicts="paytools-archive-keyring"), f"{DEB}: Conflicts: paytools-archive-keyring"),
    ("provides", control_edit(Provides="gpgv"), f"{DEB}: Provides: gpgv, a package outside this project"),
    ("dsc-files", dsc_field("Files"), "Files: paytools_1.0.0.orig.tar.gz is not the file its release holds"),
    ("dsc-sha1", dsc_field("Checksums-Sha1"), "Checksums-Sha1: paytools_1.0.0.orig.tar.gz is not the file its release holds"),
    ("dsc-sha256", dsc_field("Checksums-Sha256"), "Checksums-Sha256: paytools_1.0.0.orig.tar.gz is not the file its release holds"),
    ("dsc-outside", dsc_names_outside, "Checksums-Sha256 names ../paytools_1.0.0.orig.tar.gz, which its release does not hold"),
]


@pytest.fixture
def published(publisher, make_release, keys):
    """A repository of release 1.0.0, signed by the repository's key."""
    first = make_release("1.0.0")
    publisher.run("--sign", keys.repo, publisher.repo, first)
    return first


@pytest.mark.parametrize("fault, message", [row[1:] for row in RELEASE_FAULTS], ids=[row[0] for row in RELEASE_FAULTS])
def test_a_faulty_release_is_refused(publisher, published, make_release, keys, resign, change_deb, fault, message):
    release = make_release("1.0.0")
    fault(release, keys, resign, change_deb)
    publisher.refuses(message, "--sign", keys.repo, publisher.repo, release)


def test_a_release_that_would_replace_the_keyring_makes_no_repository(publisher, make_release, keys, resign, change_deb):
    release = make_release("1.0.0")
    ships("/usr/share/keyrings/paytools-archive-keyring.pgp", Replaces="paytools-archive-keyring")(release, keys, resign, change_deb)
    publisher.refuses("Replaces: paytools-archive-keyring", "--sign", keys.repo, publisher.repo, release)
    assert not os.path.lexists(publisher.repo)


# --- Arguments and keys -----------------------------------------------------------------


def soon_expiring(keys):
    key = keys.new("paytools short-lived <soon@paytools.example.org>")
    keys.set_expire(key, "3d")
    return key


ARGUMENT_FAULTS = [
    ("http-url", lambda keys, url: ["--sign", keys.repo, "--url", url.replace("https:", "http:")], "an http:// URL is taken only with --allow-http"),
    ("line-feed-url", lambda keys, url: ["--sign", keys.repo, "--url", url + "\nTrusted: yes"], "not a URL of a host, an optional port and a path"),
    ("space-url", lambda keys, url: ["--sign", keys.repo, "--url", url + " x"], "not a URL of a host, an optional port and a path"),
    ("e-mail", lambda keys, url: ["--sign", keys.repo, "--trust", "other@example.org"], "'other@example.org' is not a key's full fingerprint"),
    ("subkey-named", lambda keys, url: ["--sign", keys.subkeys(keys.repo)[0]], "--sign: gpg has no primary key"),
    ("expires-first", lambda keys, url: ["--sign", soon_expiring(keys)], re.compile(r"--sign: [0-9A-F]{40} expires on [0-9-]+, before the Release would be valid until")),
    ("not-users", lambda keys, url: ["--sign", keys.other, "--trust", keys.repo], "is not in the keyring users hold"),
]


@pytest.mark.parametrize("arguments, message", [row[1:] for row in ARGUMENT_FAULTS], ids=[row[0] for row in ARGUMENT_FAULTS])
def test_faulty_arguments_are_refused(publisher, published, keys, server, arguments, message):
    publisher.refuses(message, *arguments(keys, server.url), publisher.repo, published)


def test_a_repo_dir_that_is_no_generation_is_refused(publisher, published, keys, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.symlink_to(tmp_path)
    publisher.refuses("not to a generation of its own beside it", "--sign", keys.repo, elsewhere, published)
    plain = tmp_path / "plain"
    plain.mkdir()
    publisher.refuses("is not the link to a generation that this publisher makes", "--sign", keys.repo, plain, published)


def test_a_lock_that_is_a_symbolic_link_is_refused(publisher, published, keys, tmp_path):
    lock = publisher.repo.parent / f".{publisher.repo.name}.lock"
    lock.unlink()
    lock.symlink_to(tmp_path / "somewhere")
    publisher.refuses("a symbolic link: this publisher did not make it", "--sign", keys.repo, publisher.repo, published)
    assert not (tmp_path / "somewhere").exists()


def test_a_refused_first_run_leaves_nothing_beside_repo_dir(publisher, make_release, keys):
    release = make_release("1.0.0")
    keys.sign(release / "SHA256SUMS", keys.other)
    publisher.refuses("which is not a key of", "--sign", keys.repo, publisher.repo, release)
    assert not [entry for entry in os.listdir(publisher.repo.parent) if entry.startswith(f".{publisher.repo.name}.")]


@pytest.mark.parametrize("subkey_fault, message", [
    ("expired", re.compile(r"signed by [0-9A-F]{16,40}, a key that expired on [0-9-]+")),
    ("revoked", re.compile(r"signed by a revoked key [0-9A-F]{16,40}")),
])
def test_a_release_signed_by_an_unusable_subkey_is_refused(publisher, make_release, keys, subkey_fault, message):
    past = int(time.time()) - 10 * 86400 if subkey_fault == "expired" else None
    key = keys.new(f"paytools {subkey_fault} subkey <{subkey_fault}@paytools.example.org>", faked_time=past)
    subkey = keys.add_subkey(key, expire="2d", faked_time=past) if past else keys.add_subkey(key)
    release = make_release("1.0.0", signer=key)
    keys.sign(release / "SHA256SUMS", f"{subkey}!", faked_time=past + 3600 if past else None)
    if subkey_fault == "revoked":
        keys.revoke_subkey(key, subkey)
    publisher.refuses(message, "--sign", key, publisher.repo, release)
    assert not os.path.lexists(publisher.repo)


# --- The served tree is output ----------------------------------------------------------


def test_a_release_signed_by_a_trust_key_is_published(publisher, published, make_release, keys):
    second = make_release("1.0.1", signer=keys.next)
    publisher.run("--sign", keys.repo, "--trust", keys.next, publisher.repo, published, second)
    assert {p["Version"] for p in served(publisher.repo) if p["Package"] == "paytools"} == {"1.0.0-1", "1.0.1-1"}


def plant(repo, release, keys):
    """A .deb planted in the live pool, the tree's Packages and Release made again around it and
    signed by another key that the publisher's gpg holds."""
    live = repo.resolve()
    shutil.copy(release / DEB, live / "debian/pool/main/paytools_6.6-1_amd64.deb")
    packages = subprocess.run(["apt-ftparchive", "packages", "pool/main"], cwd=live / "debian", capture_output=True, check=True).stdout
    dists = live / "debian/dists/stable"
    (dists / f"main/binary-{ARCH}/Packages").write_bytes(packages)
    release_text = subprocess.run(["apt-ftparchive", "release", "dists/stable"], cwd=live / "debian", capture_output=True, check=True).stdout
    (dists / "Release").write_bytes(release_text)
    for name in ("InRelease", "Release.gpg"):
        (dists / name).unlink()
    keys.sign(dists / "Release", keys.other, clear=True, output=dists / "InRelease")
    return live


def test_a_deb_planted_in_the_live_tree_is_not_served(publisher, published, keys):
    plant(publisher.repo, published, keys)
    publisher.run("--sign", keys.repo, publisher.repo, published)
    assert "pool/main/paytools_6.6-1_amd64.deb" not in {p["Filename"] for p in served(publisher.repo)}
    assert not (publisher.repo / "debian/pool/main/paytools_6.6-1_amd64.deb").exists()


def test_a_keyring_planted_in_the_live_tree_vouches_for_nothing(publisher, published, keys):
    """The planter's key written into the keyring the tree says users hold, as the key that
    signed the last Release: the next run still publishes the releases and the keys it is given
    alone."""
    live = plant(publisher.repo, published, keys)
    (live / "paytools-archive-keyring.pgp").write_bytes(keys.export(keys.repo, keys.other))
    publisher.run("--sign", keys.repo, publisher.repo, published)
    assert "pool/main/paytools_6.6-1_amd64.deb" not in {p["Filename"] for p in served(publisher.repo)}
    assert (publisher.repo / "paytools-archive-keyring.pgp").read_bytes() == keys.export(keys.repo)


def test_a_live_pool_file_rewritten_while_a_run_works_is_not_served(publisher, published, keys, tmp_path):
    live_deb = publisher.repo.resolve() / "debian/pool/main" / DEB
    held = tmp_path / "held"
    run = publisher.start("--sign", keys.repo, publisher.repo, published,
                          env={"PAYTOOLS_REPOSITORY_HOLD": "before-switch", "PAYTOOLS_REPOSITORY_HOLD_FILE": str(held)})
    publisher.wait_for(held, run)
    with open(live_deb, "r+b") as file:  # in place, as the same inode: what hard links would share
        file.write(b"rewritten")
    held.unlink()
    assert run.wait(timeout=120) == 0, run.communicate()
    assert sha256(publisher.repo / "debian/pool/main" / DEB) == sha256(published / DEB)
    assert [p["SHA256"] for p in served(publisher.repo) if p["Filename"] == f"pool/main/{DEB}"] == [sha256(published / DEB)]


def test_a_version_keeps_its_bytes_and_the_keyring_its_version(publisher, published, keys):
    def keyring_debs():
        return sorted(p.name for p in (publisher.repo / "debian/pool/main").glob("paytools-archive-keyring_*"))

    first = keyring_debs()
    first_bytes = (publisher.repo / "debian/pool/main" / first[0]).read_bytes()
    publisher.run("--sign", keys.repo, publisher.repo, published)
    assert keyring_debs() == first
    assert (publisher.repo / "debian/pool/main" / first[0]).read_bytes() == first_bytes
    publisher.run("--sign", keys.repo, "--trust", keys.next, publisher.repo, published)
    second = keyring_debs()
    assert len(second) == 1 and subprocess.run(["dpkg", "--compare-versions", second[0].split("_")[1], "gt", first[0].split("_")[1]]).returncode == 0


def test_stale_generations_go_and_odd_names_work(publisher, make_release, keys, tmp_path):
    parent = tmp_path / "set-gid"
    parent.mkdir()
    os.chmod(parent, 0o2775)
    repo = parent / "re+po(1)"
    release = make_release("1.0.0")
    for _ in range(2):
        publisher.run("--sign", keys.repo, repo, release)
    (parent / f".{repo.name}.gen.stale123").mkdir()
    publisher.run("--sign", keys.repo, repo, release)
    assert sorted(os.listdir(parent)) == sorted([repo.name, f".{repo.name}.lock", os.readlink(repo)])


# --- Key changes reach users before they sign -------------------------------------------


def test_a_new_signing_subkey_signs_only_once_users_hold_it(publisher, make_release, keys, tmp_path):
    key = keys.new("paytools subkey change <change@paytools.example.org>")
    release = make_release("1.0.0", signer=key)
    publisher.run("--sign", key, publisher.repo, release)
    users = (publisher.repo / "paytools-archive-keyring.pgp").read_bytes()
    new_subkey = keys.add_subkey(key)
    result = publisher.run("--sign", key, publisher.repo, release)
    assert new_subkey in result.stdout
    assert good_with(users, publisher.repo / "debian/dists/stable/InRelease", tmp_path)
    # The next run signs with the new subkey, which the keyring it published holds.
    users = (publisher.repo / "paytools-archive-keyring.pgp").read_bytes()
    publisher.run("--sign", key, publisher.repo, release)
    status = gpgv_status(users, publisher.repo / "debian/dists/stable/InRelease", tmp_path)
    assert f"VALIDSIG {new_subkey} " in status and good_with(users, publisher.repo / "debian/dists/stable/InRelease", tmp_path)


def test_a_subkey_that_users_lack_is_refused_by_name(publisher, make_release, keys):
    key = keys.new("paytools stolen subkey <stolen@paytools.example.org>")
    release = make_release("1.0.0", signer=key)
    publisher.run("--sign", key, publisher.repo, release)
    stolen = keys.subkeys(key)[0]
    replacement = keys.add_subkey(key)
    keys.revoke_subkey(key, stolen)
    keys.sign(release / "SHA256SUMS", f"{replacement}!")
    publisher.refuses(f"would sign with its subkey {replacement}, which the keyring users hold lacks", "--sign", key, publisher.repo, release)


def test_the_next_key_is_never_dropped_before_it_signs(publisher, published, keys):
    publisher.run("--sign", keys.repo, "--trust", keys.next, publisher.repo, published)
    publisher.refuses(f"{keys.next} is the next key in the users' keyring", "--sign", keys.repo, publisher.repo, published)


def test_the_next_key_takes_over(publisher, published, keys, tmp_path):
    publisher.run("--sign", keys.repo, "--trust", keys.next, publisher.repo, published)
    users = (publisher.repo / "paytools-archive-keyring.pgp").read_bytes()
    keys.sign(published / "SHA256SUMS", keys.next)  # the releases signed again by the next key
    result = publisher.run("--sign", keys.next, publisher.repo, published)
    assert f"leaving {keys.repo} out" in result.stdout
    assert good_with(users, publisher.repo / "debian/dists/stable/InRelease", tmp_path)


@pytest.mark.parametrize("revoked", ["old", "next"])
def test_a_revoked_key_gives_way(publisher, make_release, keys, tmp_path, revoked):
    """OLD revoked after NEXT was published: NEXT signs, and users' keyring verifies it. NEXT
    revoked before it signs: OLD goes on signing without it."""
    old = keys.new(f"paytools old {revoked} <old-{revoked}@paytools.example.org>")
    new = keys.new(f"paytools next {revoked} <next-{revoked}@paytools.example.org>")
    release = make_release("1.0.0", signer=old)
    publisher.run("--sign", old, "--trust", new, publisher.repo, release)
    users = (publisher.repo / "paytools-archive-keyring.pgp").read_bytes()
    gone, signer = (old, new) if revoked == "old" else (new, old)
    keys.revoke(gone)
    if revoked == "old":
        keys.sign(release / "SHA256SUMS", new)  # the maintainer signs the old releases again
    result = publisher.run("--sign", signer, publisher.repo, release)
    assert f"leaving {gone} out of the keyring users hold: it is revoked" in result.stdout
    assert good_with(users, publisher.repo / "debian/dists/stable/InRelease", tmp_path)
    published_keys = subprocess.run(["gpg", "--show-keys", "--with-colons", str(publisher.repo / "paytools-archive-keyring.pgp")],
                                    capture_output=True, text=True, check=True).stdout
    assert gone not in published_keys


def test_a_served_file_is_one_file_a_name(publisher, make_release, keys, resign):
    """Each architecture's release holds the source packages: a .dsc that differs between them
    is refused, a .src.rpm (not served) may differ."""
    amd64, arm64 = make_release("1.0.0", arch="amd64"), make_release("1.0.0", arch="arm64")
    with open(arm64 / "paytools-1.0.0-1.src.rpm", "ab") as src_rpm:
        src_rpm.write(b"\0")
    resign(arm64, keys.repo)
    publisher.run("--sign", keys.repo, publisher.repo, amd64, arm64)
    dsc = arm64 / "paytools_1.0.0-1.dsc"
    dsc.write_text(dsc.read_text() + "X-Note: another build\n")
    resign(arm64, keys.repo)
    publisher.refuses("paytools_1.0.0-1.dsc: two releases hold it, with other bytes", "--sign", keys.repo, publisher.repo, amd64, arm64)
