"""packaging/project.py as shell and CMake run it: fields of one architecture and of the rows
of packaging/architectures, the runner of a foreign and of this machine's own architecture,
the suites, and what it refuses. Every case runs with python3-debian hidden, as in sbuild's
chroot of a cross build, whose tests ask it for their runner."""

import re
import subprocess

import pytest
from fixtures import PACKAGING, refused
from paytools_release.project import SUITES

NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """packaging/project.py run with ARGUMENTS, where `import debian` fails."""
    hidden = tmp_path_factory.mktemp("no-python3-debian")
    (hidden / "debian").mkdir()
    (hidden / "debian" / "__init__.py").write_text('raise ImportError("python3-debian is not installed")\n')

    def run(*arguments):
        return subprocess.run([PACKAGING / "project.py", *arguments], capture_output=True, text=True,
                              env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(hidden)})
    return run


@pytest.mark.parametrize("arguments, printed", [
    (["architecture", "arm64", "triplet", "cpu", "rpm", "static", "lld", "ld.lld"],
     "aarch64-linux-gnu aarch64 aarch64 yes lld-16 /usr/lib/llvm-16/bin/ld.lld\n"),
    (["architecture", "amd64", "lld", "ld.lld", "static-pie", "dnf"], "- - ld x86_64\n"),
    (["architecture", "armhf", "static", "static-pie", "triplet", "rpm", "emulator"],
     "no - arm-linux-gnueabihf armv7hl qemu-arm-static\n"),
    (["architectures", "--ci", "cross", "debian", "qemu"],
     "armel arm\narmhf arm\ni386 i386\nmips64el mips64el\nmipsel mipsel\nppc64el ppc64le\ns390x s390x\n"),
    (["architectures", "--ci", "cross", "--one-per", "qemu", "debian"], "armel\ni386\nmips64el\nmipsel\nppc64el\ns390x\n"),
    (["architectures", "--ci", "release", "debian", "ci"], "amd64 release\narm64 release\narmhf release,cross\n"),
    (["runner", NATIVE], ""),
    (["runner", "s390x"], "qemu-s390x-static\n-L\n/usr/s390x-linux-gnu\n"),
    (["suite", "newest", "oldest"], f"{SUITES['newest']} {SUITES['oldest']}\n"),
], ids=["released-lld", "released-own-linker", "no-static-pie", "cross", "cross-one-per-qemu", "release", "runner-native",
        "runner-foreign", "suites"])
def test_answers(project, arguments, printed):
    done = project(*arguments)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", printed)


@pytest.mark.parametrize("arguments, line, status", [
    (["architecture", "sparc", "rpm"], "project: packaging/architectures has no row for sparc", 1),
    (["runner", "sparc"], "project: packaging/architectures has no row for sparc", 1),
    (["architecture", "arm64", "triplet", "qemu-cpu"], re.compile(r"^project: no field qemu-cpu \(packaging/architectures' columns: debian rpm "), 1),
    (["architectures", "--ci", "nightly", "debian"], "project: packaging/architectures has no row whose ci holds nightly", 1),
    (["suite", "stable"], re.compile(r"invalid choice: 'stable'"), 2),
], ids=["unknown-arch", "runner-unknown-arch", "unknown-field", "no-row", "unknown-suite"])
def test_refusals(project, arguments, line, status):
    done = project(*arguments)
    refused(done, line, status=status, alone=status == 1)
    assert done.stdout == ""
