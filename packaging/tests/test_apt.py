"""The published repository as apt's users see it, in clean roots of the oldest and the newest
Debian: README's steps, which stop at a key that the homepage does not give; upgrades, a
downgrade and the other architectures' candidates; a change of key through apt upgrade; what
apt must refuse; indexes by hash for an apt that read the previous InRelease; publishes stopped
at the moments that matter; and apt reading while publishes switch the repository.

The roots are the session's (debian_root): a test puts the root it shares into the state it
needs first (User.settle), so the cases run in any order."""

import email.utils
import gzip
import hashlib
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import xml.etree.ElementTree
from pathlib import Path

import pytest
from debian import deb822
from paytools_release import keys as gpg_keys
from fixtures import refused, sha256
from paytools_release import project

SUITES = [project.SUITES["oldest"], project.SUITES["newest"]]
OLDEST = project.SUITES["oldest"]
KEYRING = "usr/share/keyrings/paytools-archive-keyring.pgp"
SOURCES = "etc/apt/sources.list.d/paytools.sources"
WARNING = re.compile(r"^[WE]: ")
REPOMD = "{http://linux.duke.edu/metadata/repo}"
COMMON = "{http://linux.duke.edu/metadata/common}"


def released():
    """The released architectures, from packaging/architectures."""
    return [row["debian"] for row in project.released()]


def said(done):
    return done.stdout + done.stderr


def warnings(done):
    return [line for line in said(done).splitlines() if WARNING.match(line)]


class User:
    """A root whose apt reads the served repository, set up by README's steps."""

    def __init__(self, root, readme, keys):
        self.root, self.readme, self.keys = root, readme, keys

    def prepare(self):
        """README's first step, then Debian's own repository gone: what follows reads the served
        one alone."""
        self.root.run("sh", "-eux", "-c", self.readme.setup)
        for sources in [self.root / "etc/apt/sources.list", *(self.root / "etc/apt/sources.list.d").iterdir()]:
            sources.unlink(missing_ok=True)
        return self

    def follow_readme(self, url, fingerprints):
        """README's fetch_keys and apt steps, with REPO and FINGERPRINT set as a user sets them."""
        return self.root.run("sh", "-eux", "-c", self.readme.fetch_keys + self.readme.apt,
                             env={"REPO": url, "FINGERPRINT": fingerprints}, check=False)

    def apt(self, *arguments, env={}):
        """apt-get ARGUMENTS, which must succeed warning of nothing."""
        done = self.root.run("apt-get", *arguments, env=env, check=False)
        assert done.returncode == 0 and not warnings(done), f"apt-get {' '.join(arguments)} in {self.root.suite}:\n{said(done)}"
        return done

    def update(self, env={}):
        return self.apt("update", env=env)

    def installed(self, package="paytools"):
        return self.root.installed(package)

    def paycalc(self):
        return self.root.run("paycalc").stdout.strip()

    def keyring(self):
        """The primary keys of the keyring that the keyring package installed."""
        listing = self.keys.gpg("--with-colons", "--fixed-list-mode", "--show-keys", self.root / KEYRING)
        return {key.fingerprint for key in gpg_keys.parse_listing(listing)}

    def forget(self):
        """apt's lists of the served repository gone: apt keeps what it has where a served
        Release is older than its own, and a test's tree may be older than the last test's."""
        for lists in (self.root / "var/lib/apt/lists").glob("127.0.0.1*"):
            lists.unlink()

    def settle(self, server, tree, version):
        """TREE served, apt's lists of it, and paytools VERSION installed: where a test starts."""
        server.serve(tree)
        self.forget()
        self.update()
        self.apt("install", "--allow-downgrades", f"paytools={version}")
        assert self.installed() == version

    def faketime(self):
        """libfaketime where the root's programs load it, sharing its clock through /dev/shm,
        which apt's unprivileged methods must write to, as on a booted system. Its variables."""
        listed = subprocess.run(["dpkg", "-L", "libfaketime"], capture_output=True, text=True, check=True).stdout.split()
        library = next(path for path in listed if path.endswith("/libfaketime.so.1"))
        (self.root / library).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(library, self.root / library)
        (self.root / "dev/shm").mkdir(exist_ok=True)
        os.chmod(self.root / "dev/shm", 0o1777)
        return {"LD_PRELOAD": library}


@pytest.fixture(scope="module")
def user(request, debian_root, readme, releases_in, publisher_for, keys, server, tmp_path_factory):
    """A root of the suite (the test's parameter) in which README's steps installed paytools
    1.0.0 and its keyring."""
    suite = request.param
    folder = tmp_path_factory.mktemp(f"user-{suite}")
    first = publisher_for(folder / "repository")
    first.run("--sign", keys.repo, first.repo, releases_in(folder)("1.0.0"))
    server.serve(first.repo)
    user = User(debian_root(suite, "user"), readme, keys).prepare()
    done = user.follow_readme(server.url, keys.repo)
    assert done.returncode == 0, said(done)
    return user


def versions(tree, arch=None):
    """The versions of paytools that TREE's Packages for ARCH offer."""
    text = (Path(tree) / f"debian/dists/stable/main/binary-{arch or project.native()}/Packages").read_text()
    return {p["Version"] for p in deb822.Packages.iter_paragraphs(text.splitlines(), use_apt_pkg=False) if p["Package"] == "paytools"}


# --- README's steps, taken literally ------------------------------------------------------


@pytest.mark.parametrize("suite", SUITES)
def test_readme_steps_install_from_the_keys_the_homepage_gives(suite, debian_root, readme, publisher, make_release, keys, server):
    user = User(debian_root(suite, "readme"), readme, keys).prepare()
    publisher.run("--sign", keys.repo, publisher.repo, make_release("1.0.0"))
    server.serve(publisher.repo)

    wrong = user.follow_readme(server.url, keys.other)
    refused(wrong, f"{keys.repo}: not a key that the homepage gives", status=None)
    for placed in (KEYRING, SOURCES):
        assert not (user.root / placed).exists(), f"README's steps stopped, but placed /{placed}"

    right = user.follow_readme(server.url, f"{keys.other} {keys.repo}")
    assert right.returncode == 0 and not warnings(right), said(right)
    assert user.installed("paytools") == "1.0.0-1"
    assert user.installed("paytools-archive-keyring")
    assert user.keyring() == {keys.repo}
    assert user.paycalc() == "paycalc 1.0.0"


# --- Upgrades, a downgrade, other architectures ---------------------------------------------


@pytest.mark.parametrize("user", SUITES, indirect=True)
def test_apt_upgrades_to_the_next_version_and_installs_the_earlier_again(user, publisher, make_release, keys, server):
    publisher.run("--sign", keys.repo, publisher.repo, make_release("1.0.0"), make_release("1.1.0"))
    user.settle(server, publisher.repo, "1.0.0-1")
    user.apt("upgrade")
    assert (user.installed(), user.paycalc()) == ("1.1.0-1", "paycalc 1.1.0")
    user.apt("install", "--allow-downgrades", "paytools=1.0.0-1")
    assert (user.installed(), user.paycalc()) == ("1.0.0-1", "paycalc 1.0.0")


@pytest.mark.parametrize("user", [OLDEST], indirect=True)
def test_the_other_architectures_have_their_candidates(user, publisher, make_release, keys, server):
    foreign = [arch for arch in released() if arch != project.native()]
    assert foreign, "packaging/architectures releases no architecture but this machine's"
    publisher.run("--sign", keys.repo, publisher.repo, *(make_release("1.0.0", arch=arch) for arch in [project.native(), *foreign]))
    user.settle(server, publisher.repo, "1.0.0-1")
    try:
        for arch in foreign:
            user.root.run("dpkg", "--add-architecture", arch)
        user.update()
        for arch in foreign:
            policy = user.root.run("apt-cache", "policy", f"paytools:{arch}").stdout
            assert re.search(r"^\s*Candidate: 1\.0\.0-1$", policy, re.M), f"paytools:{arch}:\n{policy}"
    finally:
        for arch in foreign:
            user.root.run("dpkg", "--remove-architecture", arch, check=False)
        user.update()


# --- A change of key ------------------------------------------------------------------------


@pytest.mark.parametrize("suite", SUITES)
def test_a_change_of_key_reaches_users_through_apt_upgrade(suite, debian_root, readme, publisher, make_release, keys, server):
    user = User(debian_root(suite, "key-change"), readme, keys).prepare()
    release = make_release("1.0.0")
    publisher.run("--sign", keys.repo, publisher.repo, release)
    server.serve(publisher.repo)
    done = user.follow_readme(server.url, keys.repo)
    assert done.returncode == 0 and not warnings(done), said(done)

    publisher.run("--sign", keys.repo, "--trust", keys.next, publisher.repo, release)
    user.update()
    user.apt("upgrade")
    assert user.keyring() == {keys.repo, keys.next}

    publisher.run("--sign", keys.next, publisher.repo, make_release("1.0.0", signer=keys.next))
    user.update()
    user.apt("upgrade")
    assert user.keyring() == {keys.next}
    user.update()


# --- What apt refuses -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def offered(releases_in, publisher_for, keys, tmp_path_factory):
    """Two repositories: 1.0.0 alone, and 1.0.0 with 1.1.0, each signed by the repository's key."""
    folder = tmp_path_factory.mktemp("offered")
    make = releases_in(folder)
    first, second = make("1.0.0"), make("1.1.0")
    trees = {}
    for name, releases in (("first", [first]), ("ahead", [first, second])):
        publisher = publisher_for(folder / name)
        publisher.run("--sign", keys.repo, publisher.repo, *releases)
        trees[name] = publisher.repo
    return trees


def release_of(tree):
    return deb822.Release((Path(tree) / "debian/dists/stable/Release").read_text())


def changed_packages(tree, keys):
    """Packages changed, under its name and under each of its hashes: 1.1.0's record says
    something else, and would still install."""
    dists = tree / "debian/dists/stable"
    release = release_of(tree)
    index = f"main/binary-{project.native()}/Packages"
    paragraphs = list(deb822.Packages.iter_paragraphs((dists / index).read_text().splitlines(), use_apt_pkg=False))
    for paragraph in paragraphs:
        if paragraph["Package"] == "paytools" and paragraph["Version"] == "1.1.0-1":
            paragraph["Description"] = "changed after signing\n Its record says what its signer did not."
    text = "\n".join(paragraph.dump() for paragraph in paragraphs).encode()
    new = {index: text, f"{index}.gz": gzip.compress(text, mtime=0)}
    replaced = 0
    for field, key in (("MD5Sum", "md5sum"), ("SHA1", "sha1"), ("SHA256", "sha256"), ("SHA512", "sha512")):
        for entry in release.get(field, []):
            if entry["name"] in new:
                by_hash = dists / os.path.dirname(entry["name"]) / "by-hash" / field / entry[key]
                if by_hash.exists():
                    by_hash.unlink()  # it may be a link of another file
                    by_hash.write_bytes(new[entry["name"]])
                    replaced += 1
    assert replaced, "no index by hash was replaced: the case would not show what apt asks for"
    for name, data in new.items():
        (dists / name).unlink()
        (dists / name).write_bytes(data)


def signed_by_other(tree, keys):
    dists = tree / "debian/dists/stable"
    for name in ("InRelease", "Release.gpg"):
        (dists / name).unlink()
    keys.sign(dists / "Release", keys.other, clear=True, output=dists / "InRelease")
    keys.sign(dists / "Release", keys.other, output=dists / "Release.gpg")


def unsigned(tree, keys):
    for name in ("InRelease", "Release.gpg"):
        (tree / "debian/dists/stable" / name).unlink()


def as_served(tree, keys):
    pass


def valid_until(tree):
    return email.utils.parsedate_to_datetime(release_of(tree)["Valid-Until"]).timestamp()


# (case, change of the served copy, apt's clock against the Release's Valid-Until in seconds,
# what apt-get update says, {other} standing for the id of the other key's signing subkey)
REFUSED = [
    ("changed-packages", changed_packages, None, r"Hash Sum mismatch|unexpected size"),
    # apt's gpgv names the signing key's id, trixie's sqv its fingerprint.
    ("other-key", signed_by_other, None, r"(NO_PUBKEY|Missing key) [0-9A-F]*{other}"),
    ("unsigned", unsigned, None, r"is not signed|no longer signed"),
    ("past-valid-until", as_served, +3600, r"is expired"),
]


@pytest.mark.parametrize("user", SUITES, indirect=True)
@pytest.mark.parametrize("change, clock, reason", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_apt_refuses_a_repository_it_cannot_trust(user, offered, change, clock, reason, keys, server, tmp_path):
    user.settle(server, offered["first"], "1.0.0-1")
    tree = tmp_path / "served"
    shutil.copytree(offered["ahead"].resolve(), tree, symlinks=True)
    change(tree, keys)
    env = {}
    if clock is not None:
        env = {**user.faketime(), "FAKETIME": f"{int(valid_until(tree) + clock - time.time()):+d}"}
    server.serve(tree)
    done = user.root.run("apt-get", "update", env=env, check=False)
    reason = reason.format(other=keys.subkeys(keys.other)[-1][-16:])
    assert [line for line in warnings(done) if re.search(reason, line)], f"apt-get update did not say /{reason}/:\n{said(done)}"
    user.root.run("apt-get", "upgrade", env=env, check=False)
    assert user.installed() == "1.0.0-1", "a repository that apt refused changed paytools"


@pytest.mark.parametrize("user", SUITES, indirect=True)
def test_apt_takes_the_repository_until_its_valid_until(user, offered, keys, server):
    user.settle(server, offered["first"], "1.0.0-1")
    server.serve(offered["ahead"])
    env = {**user.faketime(), "FAKETIME": f"{int(valid_until(offered['ahead']) - 3600 - time.time()):+d}"}
    user.update(env=env)
    user.apt("upgrade", env=env)
    assert user.installed() == "1.1.0-1"


# --- By hash, across a switch ---------------------------------------------------------------


@pytest.mark.parametrize("user", SUITES, indirect=True)
def test_an_apt_that_read_the_previous_inrelease_gets_its_indexes_by_hash(user, publisher, make_release, keys, server, tmp_path):
    first = make_release("1.0.0")
    publisher.run("--sign", keys.repo, publisher.repo, first)
    dists = "debian/dists/stable"
    read = {name: (publisher.repo / dists / name).read_bytes() for name in ("InRelease", "Release", "Release.gpg")}
    user.settle(server, publisher.repo, "1.0.0-1")
    publisher.run("--sign", keys.repo, publisher.repo, first, make_release("1.1.0"))
    # apt read the previous InRelease; then the link switched and the previous tree went: what
    # it fetches next comes from the new tree.
    tree = tmp_path / "between"
    shutil.copytree(publisher.repo.resolve(), tree, symlinks=True)
    for name, data in read.items():
        (tree / dists / name).unlink()
        (tree / dists / name).write_bytes(data)
    server.serve(tree)
    user.forget()
    with server.access_log() as requests:
        user.update()
        logged = requests()
    release = deb822.Release(read["Release"].decode())
    strongest = next(field for field in ("SHA512", "SHA256") if field in release)
    by_hash = [line for line in logged if f"/by-hash/{strongest}/" in line and '" 200 ' in line]
    assert by_hash, f"apt asked for nothing by its {strongest} hash:\n" + "\n".join(logged)
    madison = user.root.run("apt-cache", "madison", "paytools").stdout
    assert {line.split("|")[1].strip() for line in madison.splitlines()} == {"1.0.0-1"}, madison


# --- Publishes stopped at the moments that matter ---------------------------------------------


def assert_whole(tree, keys, key):
    """TREE is a whole repository: its InRelease signed by KEY, every file that it, the
    Packages and each signed repomd.xml name there as they say."""
    tree = Path(tree).resolve()
    dists = tree / "debian/dists/stable"
    assert keys.signer(dists / "InRelease", None, key) == key
    release = deb822.Release((dists / "InRelease").read_text())
    for entry in release["SHA256"]:
        assert sha256(dists / entry["name"]) == entry["sha256"], f"{entry['name']} is not as the served InRelease says"
    indexes = sorted(dists.glob("main/binary-*/Packages"))
    assert indexes, "the served tree has no Packages"
    for index in indexes:
        for paragraph in deb822.Packages.iter_paragraphs(index.read_text().splitlines(), use_apt_pkg=False):
            assert sha256(tree / "debian" / paragraph["Filename"]) == paragraph["SHA256"], f"{paragraph['Filename']}, named by {index.name}"
    repomds = sorted(tree.glob("rpm/*/repodata/repomd.xml"))
    assert repomds, "the served tree has no rpm/ repository"
    for repomd in repomds:
        folder = repomd.parent.parent
        assert keys.signer(repomd.with_name("repomd.xml.asc"), repomd, key) == key
        for data in xml.etree.ElementTree.parse(repomd).getroot().iter(f"{REPOMD}data"):
            href = data.find(f"{REPOMD}location").get("href")
            checksum = data.find(f"{REPOMD}checksum")
            assert hashlib.new(checksum.get("type"), (folder / href).read_bytes()).hexdigest() == checksum.text, f"{href}, named by {repomd}"
            if data.get("type") == "primary" and href.endswith(".xml.gz"):
                primary = xml.etree.ElementTree.fromstring(gzip.decompress((folder / href).read_bytes()))
                for location in primary.iter(f"{COMMON}location"):
                    assert (folder / location.get("href")).is_file(), f"{location.get('href')}, named by {href}"


STOPS = [("KILL", "1s"), ("TERM", "before-switch"), ("KILL", "after-switch"), ("TERM", "after-switch"),
         ("HUP", "after-switch"), ("INT", "after-switch")]


@pytest.mark.parametrize("user", [OLDEST], indirect=True)
@pytest.mark.parametrize("name, moment", STOPS, ids=[f"{name}-{moment}" for name, moment in STOPS])
def test_a_stopped_publish_leaves_a_whole_repository_and_the_next_run_completes(user, name, moment, publisher, make_release, keys,
                                                                                   server, tmp_path):
    first, second = make_release("1.0.0"), make_release("1.1.0")
    publisher.run("--sign", keys.repo, publisher.repo, first)
    user.settle(server, publisher.repo, "1.0.0-1")
    held = tmp_path / "held"
    env = {} if moment == "1s" else {"PAYTOOLS_REPOSITORY_HOLD": moment, "PAYTOOLS_REPOSITORY_HOLD_FILE": str(held)}
    stopped = publisher.start("--sign", keys.repo, publisher.repo, first, second, env=env, output=tmp_path / "stopped.log")
    if moment == "1s":
        time.sleep(1)
    else:
        publisher.wait_for(held, stopped)
    number = getattr(signal, f"SIG{name}")
    try:
        os.killpg(stopped.pid, number)
    except ProcessLookupError:
        pass  # ended already: told below
    status = stopped.wait(timeout=120)
    log = (tmp_path / "stopped.log").read_text()
    # A run that ended before the signal would show nothing of a stop: it must have been stopped.
    assert status in (-number, 128 + number), f"the run to be stopped by SIG{name} ended {status} by itself:\n{log}"

    served = server.www / "paytools"
    assert_whole(served, keys, keys.repo)
    if moment != "1s":
        expected = {"1.0.0-1"} if moment == "before-switch" else {"1.0.0-1", "1.1.0-1"}
        assert versions(served) == expected, f"stopped {moment}, the served tree is neither the old nor the new one"
    user.update()

    publisher.run("--sign", keys.repo, publisher.repo, first, second)
    assert_whole(served, keys, keys.repo)
    assert versions(served) == {"1.0.0-1", "1.1.0-1"}
    beside = {entry for entry in os.listdir(publisher.repo.parent) if entry.startswith(f".{publisher.repo.name}.")}
    assert beside == {os.readlink(publisher.repo), f".{publisher.repo.name}.lock"}
    user.update()


# --- apt reading while publishes switch ------------------------------------------------------


@pytest.mark.parametrize("user", [OLDEST], indirect=True)
def test_apt_reads_the_repository_while_publishes_switch_it(user, publisher, make_release, keys, server):
    release = make_release("1.0.0")
    publisher.run("--sign", keys.repo, publisher.repo, release)
    user.settle(server, publisher.repo, "1.0.0-1")
    # Each publish trusts one key more: the keyring package, and with it every Packages, changes.
    readers = [keys.new(f"paytools reader {n} <reader-{n}@paytools.example.org>") for n in range(3)]
    runs = []

    def publish():
        for count in range(1, len(readers) + 1):
            trusted = [word for fingerprint in readers[:count] for word in ("--trust", fingerprint)]
            runs.append(subprocess.run(publisher.command("--sign", keys.repo, *trusted, publisher.repo, release),
                                       capture_output=True, text=True, timeout=600))
            if runs[-1].returncode != 0:
                return

    publishes = threading.Thread(target=publish)
    publishes.start()
    during, deadline = 0, time.monotonic() + 600
    try:
        for _ in range(500):
            if not publishes.is_alive() or time.monotonic() > deadline:
                break
            user.update()
            during += publishes.is_alive()
    finally:
        publishes.join()
    failed = [done for done in runs if done.returncode != 0]
    assert len(runs) == len(readers) and not failed, "\n".join(done.stderr for done in failed)
    assert during > 0, "apt-get update never ran while the publishes switched the repository"
