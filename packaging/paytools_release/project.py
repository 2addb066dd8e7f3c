"""What the packaging says of the project: its packages, its architectures and how this
machine runs their programs, the Debian suites it supports. Shell and CMake ask it through
packaging/project.py. Its architectures' part runs where python3-debian is not installed (a
cross build's tests in sbuild's chroot ask it for their runner): deb822 is imported where the
packages are read."""

import functools
import json
import re
import subprocess
from pathlib import Path

from .errors import Refusal

PACKAGING = Path(__file__).resolve().parent.parent
# The Debian releases: the oldest supported, which the packages are built in, and the newest.
SUITES = {"oldest": "bookworm", "newest": "trixie"}


def control():
    """debian/control's paragraphs: the source's, then each binary package's."""
    from debian import deb822

    with open(PACKAGING / "debian" / "control", encoding="utf-8") as file:
        return list(deb822.Deb822.iter_paragraphs(file))


def debian_packages():
    """The project's Debian binary packages and their debug symbols' packages."""
    names = [paragraph["Package"] for paragraph in control()[1:]]
    if not names:
        raise Refusal("debian/control names no binary package")
    return {name for package in names for name in (package, f"{package}-dbgsym")}


def rpm_packages():
    """The rpm packages of the spec: its Name, and that name's debuginfo."""
    for line in (PACKAGING / "paytools.spec.in").read_text(encoding="utf-8").splitlines():
        tag, _, value = line.partition(":")
        if tag == "Name" and value.strip():
            return {value.strip(), f"{value.strip()}-debuginfo"}
    raise Refusal("paytools.spec.in has no Name")


def architectures():
    """The rows of packaging/architectures, each a dict by the names of its header line."""
    columns, rows = None, []
    for line in (PACKAGING / "architectures").read_text(encoding="utf-8").splitlines():
        if line.startswith("# debian "):
            columns = line[2:].split()
        elif line.startswith("#") or not line.strip():
            continue
        elif columns is None:
            raise Refusal("packaging/architectures: no header line (# debian ...) before its rows")
        else:
            rows.append(dict(zip(columns, line.split())))
    return rows


def released():
    """The released architectures' rows, in the table's order."""
    rows = [row for row in architectures() if "release" in row["ci"].split(",")]
    if not rows:
        raise Refusal("packaging/architectures releases no architecture")
    return rows


def architecture(debian):
    """The row of packaging/architectures of the Debian architecture DEBIAN."""
    for row in architectures():
        if row["debian"] == debian:
            return row
    raise Refusal(f"packaging/architectures has no row for {debian}")


@functools.cache
def native():
    """This machine's Debian architecture."""
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


@functools.cache
def dpkg_architecture(debian, variable):
    """dpkg-architecture's VARIABLE (DEB_HOST_GNU_TYPE, DEB_HOST_GNU_CPU) of the host DEBIAN."""
    run = subprocess.run(["dpkg-architecture", f"-a{debian}", f"-q{variable}"], capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout.strip():
        raise Refusal(f"dpkg-architecture knows no {variable} of {debian}")
    return run.stdout.strip()


def runner(debian):
    """How this machine starts a program of DEBIAN: nothing before it for its own architecture,
    else qemu-user with the cross C library of that architecture."""
    if debian == native():
        return []
    return [f"qemu-{architecture(debian)['qemu']}-static", "-L", f"/usr/{dpkg_architecture(debian, 'DEB_HOST_GNU_TYPE')}"]


def lld(row):
    """The package of the lld that links the static PIEs of ROW's architecture, where the
    toolchain's own linker cannot pack their relocations; None where it can, or none is linked."""
    return None if row["static-pie"] in ("ld", "-") else row["static-pie"]


def lld_program(package):
    """The ld.lld of Debian's lld-N: in LLVM N's folder."""
    return f"/usr/lib/llvm-{package.removeprefix('lld-')}/bin/ld.lld"


# The fields of a row besides the table's columns, "-" for none.
DERIVED = {
    "triplet": lambda row: dpkg_architecture(row["debian"], "DEB_HOST_GNU_TYPE"),
    "cpu": lambda row: dpkg_architecture(row["debian"], "DEB_HOST_GNU_CPU"),
    "static": lambda row: "no" if row["static-pie"] == "-" else "yes",
    "lld": lambda row: lld(row) or "-",
    "ld.lld": lambda row: lld_program(lld(row)) if lld(row) else "-",
    "emulator": lambda row: (runner(row["debian"]) or ["-"])[0],
}


def field(row, name):
    """The field NAME of ROW: a column of packaging/architectures, or one of DERIVED."""
    if name in DERIVED:
        return DERIVED[name](row)
    if name in row:
        return row[name]
    raise Refusal(f"no field {name} (packaging/architectures' columns: {' '.join(row)}; and {' '.join(DERIVED)})")


def fuzz_clang():
    """The version of the clang that the fuzz preset compiles with (its clang++-N): the
    clang-format and clang-tidy that lint the code are that version's."""
    with open(PACKAGING.parent / "CMakePresets.json", encoding="utf-8") as file:
        presets = json.load(file)
    for preset in presets.get("configurePresets", []):
        if preset.get("name") == "fuzz":
            match = re.fullmatch(r"clang\+\+-(\d+)", preset.get("cacheVariables", {}).get("CMAKE_CXX_COMPILER", ""))
            if match:
                return match[1]
    raise Refusal("CMakePresets.json: its fuzz preset names no CMAKE_CXX_COMPILER clang++-N")
