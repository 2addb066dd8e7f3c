#!/usr/bin/python3
"""What packaging/architectures and dpkg say of the project's architectures, and the Debian
suites it supports, for shell and CMake (paytools_release/project.py holds them):

    packaging/project.py architecture ARCH FIELD...
                        the FIELDs of the Debian architecture ARCH, on one line
    packaging/project.py architectures [--ci KIND] [--one-per FIELD] FIELD...
                        the FIELDs of each row, one line a row in the table's order: the rows
                        whose ci column holds KIND (release, cross), only the first row of
                        each value of --one-per's FIELD; none at all is refused
    packaging/project.py runner ARCH
                        the command that starts ARCH's programs on this machine, one word a
                        line: nothing for this machine's own architecture, else its qemu
    packaging/project.py suite WHICH...
                        the Debian suites WHICH (oldest, which the packages are built in, or
                        newest), on one line
    packaging/project.py fuzz-clang
                        the version N of the fuzz preset's clang++-N, whose clang-format and
                        clang-tidy lint the code

A FIELD is a column of packaging/architectures by its header's name (debian, rpm, qemu,
static-pie, ci, dnf) or one of: triplet and cpu (dpkg-architecture's DEB_HOST_GNU_TYPE and
DEB_HOST_GNU_CPU), static (yes where its static PIEs are linked, else no), lld (the package of
the lld that links them, where the toolchain's own linker cannot pack their relocations) and
ld.lld (its linker), emulator (the first word of its runner); "-" for none. Fields on a line are
separated by a space, in the order asked. A refusal (an architecture or a field that the table
does not have) is one line on standard error beginning "project:" and exit status 1; a usage
error is exit status 2.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paytools_release import project  # noqa: E402
from paytools_release.errors import Refusal  # noqa: E402


def rows(ci, one_per):
    chosen = [row for row in project.architectures() if ci is None or ci in row["ci"].split(",")]
    if one_per:
        firsts = {}
        for row in chosen:
            firsts.setdefault(project.field(row, one_per), row)
        chosen = list(firsts.values())
    if not chosen:
        raise Refusal("packaging/architectures has no row" + (f" whose ci holds {ci}" if ci else ""))
    return chosen


def fields(row, names):
    return " ".join(project.field(row, name) for name in names)


def main():
    parser = argparse.ArgumentParser(prog="project", allow_abbrev=False, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("architecture")
    one.add_argument("arch")
    one.add_argument("fields", nargs="+")
    every = commands.add_parser("architectures", allow_abbrev=False)
    every.add_argument("--ci")
    every.add_argument("--one-per")
    every.add_argument("fields", nargs="+")
    commands.add_parser("runner").add_argument("arch")
    commands.add_parser("suite").add_argument("which", nargs="+", choices=sorted(project.SUITES))
    commands.add_parser("fuzz-clang")
    options = parser.parse_args()
    try:
        if options.command == "architecture":
            lines = [fields(project.architecture(options.arch), options.fields)]
        elif options.command == "architectures":
            lines = [fields(row, options.fields) for row in rows(options.ci, options.one_per)]
        elif options.command == "runner":
            lines = project.runner(options.arch)
        elif options.command == "suite":
            lines = [" ".join(project.SUITES[which] for which in options.which)]
        else:
            lines = [project.fuzz_clang()]
    except Refusal as refusal:
        print(f"project: {refusal}", file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
