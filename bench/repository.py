#!/usr/bin/python3
"""What a run of packaging/repository.py costs as the repository grows: every run reads and
verifies every release it offers. Publishes 1, 10 and 100 tiny signed releases (the test
suite's, one version each), first into a new repository, then again into it (the weekly
re-sign), and prints each run's time and peak memory:

    bench/repository.py [COUNT...]        (1 10 100 unless given)

Peak memory is the largest resident set of the publisher and the tools it waits for (wait4's
ru_maxrss), in MiB. The figures are printed, never judged: docs/performance.md records them.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "packaging" / "tests"))

from fixtures import Builds, Keys, Releases  # noqa: E402
from debian import deb822  # noqa: E402
from paytools_release import project  # noqa: E402


def timed(command):
    """(seconds, MiB) of COMMAND, which must succeed."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"bench: {' '.join(command[:3])}... failed (exit status {process.returncode}): {process.stderr.read().decode()}")
    process.stderr.close()
    return seconds, usage.ru_maxrss / 1024


def main():
    counts = [int(count) for count in sys.argv[1:]] or [1, 10, 100]
    with tempfile.TemporaryDirectory(prefix="paytools-bench.") as scratch:
        scratch = Path(scratch)
        (scratch / "gnupg").mkdir(mode=0o700)
        os.environ["GNUPGHOME"] = str(scratch / "gnupg")
        keys = Keys(scratch / "gnupg")
        make = Releases(Builds(scratch / "builds"), keys, scratch / "releases")
        print(f"{'releases':>8}  {'run':<9}  {'seconds':>8}  {'peak MiB':>8}", flush=True)
        for count in counts:
            releases = [make(f"1.0.{number}") for number in range(count)]
            repo = scratch / f"repository-{count}"
            command = ["/usr/bin/python3", str(CHECKOUT / "packaging/repository.py"), "--sign", keys.repo,
                       "--url", "https://paytools.example.org/repository", str(repo), *map(str, releases)]
            for run in ("new", "re-sign"):
                seconds, peak = timed(command)
                # A figure counts only for a run that published every release it was given.
                index = repo / f"debian/dists/stable/main/binary-{project.native()}/Packages"
                offered = {p["Version"] for p in deb822.Packages.iter_paragraphs(index.read_text().splitlines(), use_apt_pkg=False)
                           if p["Package"] == "paytools"}
                if len(offered) != count:
                    raise SystemExit(f"bench: the repository of {count} releases offers {len(offered)} versions of paytools")
                print(f"{count:>8}  {run:<9}  {seconds:>8.2f}  {peak:>8.1f}", flush=True)
        # Its agent would outlive the folder (gpgconf succeeds where none runs).
        subprocess.run(["gpgconf", "--kill", "all"], check=True)


if __name__ == "__main__":
    main()
