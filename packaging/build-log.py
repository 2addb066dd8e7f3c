#!/usr/bin/python3
"""What packaging/sbuild.sh and .ci/stages/debian-variants.sh read in sbuild's log of a build:

    packaging/build-log.py warnings LOG        the Summary's verdicts; exit status 1 when the build
                                               warned, naming each warning, one line each; a log
                                               without its Build part is refused
    packaging/build-log.py cause LOG STATUS    the Summary's verdicts and why the build failed
                                               (it ended with exit status STATUS), in the
                                               failing tool's own words: lintian's tags, the
                                               end of autopkgtest's output, or the end of the log
    packaging/build-log.py fetch-failed LOG    exit status 0, showing apt's lines, when apt
                                               could not fetch from Debian's mirror; 1 when not
    packaging/build-log.py compiled LOG SOURCE [FLAG...]
                                               shows the command that compiled SOURCE
                                               (paycalc/main.cpp); exit status 1 when none did,
                                               or when the last flag of a FLAG's kind on it is
                                               not FLAG (-O0, -D_FORTIFY_SOURCE=2; and
                                               -U_FORTIFY_SOURCE, which naming none also meets)

Every warning, and every refusal, is one line on standard error beginning "build-log:"; a
usage error is exit status 2. The warnings allowed, and why: paytools_release/buildlog.py.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paytools_release import buildlog  # noqa: E402
from paytools_release.errors import Refusal  # noqa: E402


def read(path):
    try:
        return path.read_text(encoding="utf-8", errors="replace")
    except OSError as error:
        raise Refusal(error.strerror) from None


def main():
    parser = argparse.ArgumentParser(prog="build-log", description="What sbuild.sh and debian-variants.sh read in sbuild's log of a build.")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("warnings").add_argument("log", type=Path)
    cause = commands.add_parser("cause")
    cause.add_argument("log", type=Path)
    cause.add_argument("status", type=int)
    commands.add_parser("fetch-failed").add_argument("log", type=Path)
    compiled = commands.add_parser("compiled")
    compiled.add_argument("log", type=Path)
    compiled.add_argument("source")
    compiled.add_argument("flags", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    try:
        text = read(options.log)
        if options.command == "fetch-failed":
            lines = buildlog.fetch_failures(text)
            for line in lines:
                print(line, file=sys.stderr)
            return 0 if lines else 1
        if options.command == "compiled":
            words = buildlog.compile_line(text, options.source)
            print(" ".join(words))
            faults = buildlog.flag_faults(words, options.flags)
            for fault in faults:
                print(f"build-log: {options.log}: {options.source}: {fault}", file=sys.stderr)
            return 1 if faults else 0
        for line in buildlog.verdicts(text):
            print(line)
        if options.command == "cause":
            said, closing = buildlog.cause(text, options.status, options.log)
            for line in said:
                print(line, file=sys.stderr)
            print(f"build-log: {closing}", file=sys.stderr)
            return 0
        found = buildlog.warnings(text)
        for number, warning in found:
            print(f"build-log: {options.log}:{number}: {warning}", file=sys.stderr)
        return 1 if found else 0
    except Refusal as refusal:
        print(f"build-log: {options.log}: {refusal}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
