"""The programs' standard runs: packaging/debian/tests/programs, which compares each program's
output and exit status with tests/expected, run on programs started however the caller says."""

import os
import shlex
import subprocess
import tempfile
from pathlib import Path

PROGRAMS = ("paycalc", "themecue", "greeter")
CHECKOUT = Path(__file__).resolve().parents[2]


def standard_runs(command):
    """(whether every program ran as it must, what the test said), each program started by
    COMMAND, a list of words in which {} stands for the program's name."""
    with tempfile.TemporaryDirectory(prefix="paytools-programs.") as work:
        folder = Path(work) / "bin"
        folder.mkdir()
        (Path(work) / "tmp").mkdir()
        for program in PROGRAMS:
            words = [word.replace("{}", program) for word in command]
            (folder / program).write_text(f'#!/bin/sh\nexec {shlex.join(words)} "$@"\n')
            (folder / program).chmod(0o755)
        environment = {**os.environ, "PATH": f"{folder}:{os.environ.get('PATH', '/usr/bin:/bin')}", "AUTOPKGTEST_TMP": f"{work}/tmp"}
        run = subprocess.run([str(CHECKOUT / "packaging/debian/tests/programs")], cwd=CHECKOUT, env=environment,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    return run.returncode == 0, run.stdout
