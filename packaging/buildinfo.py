#!/usr/bin/python3
"""The record of what built a release, from the .buildinfo that dpkg wrote in sbuild's chroot:
less what differs between two builds of the same source package in the same chroot (the time,
the folder, the environment and what dpkg says tainted the build), plus what dpkg does not know the release used, the tools of
the .rpm and the binary tarball as this machine has them:

    packaging/buildinfo.py BUILDINFO OUT PACKAGE...     (PACKAGE: each of those tools' packages)
"""

import subprocess
import sys

from debian import deb822

# What two builds of one source package in one chroot differ by.
UNREPRODUCIBLE = ("Build-Date", "Build-Path", "Build-Tainted-By", "Environment")


def main():
    if len(sys.argv) < 4:
        print("usage: packaging/buildinfo.py BUILDINFO OUT PACKAGE...", file=sys.stderr)
        return 2
    source, out, tools = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(source, encoding="utf-8") as file:
        record = deb822.Deb822(file)
    for field in UNREPRODUCIBLE:
        record.pop(field, None)
    installed = subprocess.run(["dpkg-query", "-W", "-f", " ${binary:Package} (= ${Version})\n", *tools],
                               capture_output=True, text=True)
    if installed.returncode != 0:
        print(f"buildinfo: dpkg-query: {installed.stderr.strip()}", file=sys.stderr)
        return 1
    record["Release-Tools"] = "\n" + installed.stdout.rstrip("\n")
    with open(out, "w", encoding="utf-8") as file:
        file.write(record.dump())
    return 0


if __name__ == "__main__":
    sys.exit(main())
