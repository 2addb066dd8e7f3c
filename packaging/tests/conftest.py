"""The fixtures of the repository's system tests: keys of the suite's own, tiny
releases shaped as packaging/release.sh writes them, the publisher run as a command that
exits with a status and says why, nginx serving what it published over HTTPS, and clean Debian
roots whose apt reads it.

    keys            a GNUPGHOME of the session's own, with keys.repo, keys.next, keys.other
    make_release    a release folder of tiny packages, signed (built once per version and arch)
    resign          a release's SHA256SUMS made again and signed
    change_deb      a .deb unpacked, edited, put together again
    publisher       packaging/repository.py as a process: run, refuses, start
    server          nginx on 127.0.0.1 over HTTPS, with a CA of the run's
    debian_root     a root of one of the Debian suites (project.SUITES; root only: skipped otherwise)
    readme          the ``` blocks of README's "Install from the repository"
"""

import contextlib
import itertools
import os
import re
import shlex
import shutil
import stat
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from fixtures import CHECKOUT, PACKAGING, ROOT_PATH, Builds, CommandFailed, Keys, Releases, readme_blocks, run, sha256, write_md5sums, write_sums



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
        # Its agent would outlive the session (gpgconf succeeds where none runs).
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"], check=True)
        if before is None:
            del os.environ["GNUPGHOME"]
        else:
            os.environ["GNUPGHOME"] = before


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
        write_md5sums(tree)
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

    def run(self, *arguments, status=0):
        """Its CompletedProcess; the test fails, showing its standard error, when its exit
        status is not STATUS."""
        command = self.command(*arguments)
        done = subprocess.run(command, cwd=CHECKOUT, capture_output=True, text=True, timeout=900)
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

    def _config(self, port):
        folder = self.folder
        # Its workers run as root: they read the trees wherever the tests write them.
        (folder / "nginx.conf").write_text(
            f"user root; pid {folder / 'nginx.pid'}; error_log {folder / 'error.log'};\n"
            "events {}\n"
            f"http {{ access_log {self.log}; default_type application/octet-stream;\n"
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

    @contextlib.contextmanager
    def access_log(self):
        """Yields a function giving the lines nginx logged since the block began."""
        # Logged always: a reload that turned logging on would leave the old worker taking
        # connections, unlogged, for a while after a new one logs.
        start = self.log.stat().st_size if self.log.exists() else 0
        yield lambda: self.log.read_bytes()[start:].decode(errors="replace").splitlines() if self.log.exists() else []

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

    def run(self, *command, env={}, check=True):
        """COMMAND in the root as root, with nothing of this environment but ENV's variables."""
        full = ["chroot", str(self.path), "env", "-i", f"PATH={ROOT_PATH}", "HOME=/root", "LC_ALL=C.UTF-8",
                "DEBIAN_FRONTEND=noninteractive", *(f"{name}={value}" for name, value in env.items()), *map(str, command)]
        done = subprocess.run(full, capture_output=True, text=True, timeout=900)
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

    def __init__(self):
        self.blocks = ["\n".join(block) + "\n" for block in readme_blocks("## Install from the repository")]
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
    return Readme()
