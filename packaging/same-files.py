#!/usr/bin/python3
"""Whether two .debs package the same files, each with the same kind, mode, owner and link
target (two builds of one source, such as a release's and a variant's):

    packaging/same-files.py DEB OTHER_DEB

Exit status 0 when they do; 1 with the difference of their listings when they do not, and for
a .deb that dpkg-deb cannot read or that packages no file, one line beginning "same-files:";
a usage error is exit status 2.
"""

import argparse
import difflib
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paytools_release import packages  # noqa: E402
from paytools_release.errors import Refusal  # noqa: E402


def main():
    parser = argparse.ArgumentParser(prog="same-files", description="Whether two .debs package the same files.")
    parser.add_argument("deb")
    parser.add_argument("other")
    options = parser.parse_args()
    try:
        one, other = packages.deb_listing(options.deb), packages.deb_listing(options.other)
    except Refusal as refusal:
        print(f"same-files: {refusal}", file=sys.stderr)
        return 1
    if one != other:
        for line in difflib.unified_diff(one, other, options.deb, options.other, lineterm=""):
            print(line)
        print(f"same-files: {options.deb} and {options.other} do not package the same files", file=sys.stderr)
        return 1
    print(f"same-files: {Path(options.deb).name} and {Path(options.other).name} package the same {len(one)} files and folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
