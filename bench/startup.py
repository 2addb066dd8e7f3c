#!/usr/bin/python3
"""Start-up cost of each program beside the floor, an empty main compiled and linked with
exactly the programs' options (the target startup_floor), and beside /bin/true: instructions
(callgrind), median wall time (hyperfine), peak resident memory (/usr/bin/time) and file size,
each of a copy stripped as `cmake --install --strip` strips what is shipped. Run it after a
build:

    bench/startup.py [BUILD_DIR]           (default: build/static)
    bench/startup.py --check [BUILD_DIR]   the start-up gate: no timing; fails when a program
                                           crashes, cannot be measured, exceeds a limit below,
                                           or, built dynamically, needs more than libc.so.6

The limits: each program's file size; built statically, its instructions and peak memory
beside the floor's; built dynamically, its instructions beside /bin/true's. A build is dynamic
when paycalc asks for an interpreter (an INTERP segment). That a static build asks for
none and needs no library is tests/hardening.py's check "static"; its check "as-needed" holds
only that a dynamic build needs no libstdc++ or libm, so "libc.so.6 alone" is this gate's.

In a CMake build folder it builds the floor (cmake --build BUILD_DIR --target startup_floor);
any other folder must hold BUILD_DIR/bench/startup_floor already, built as its programs are.
It installs nothing; it names what is missing. Every refusal is a line on standard error
beginning "startup:", with what the failing tool said after it; its exit status is 1.
"""

import argparse
import json
import math
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# The limits the header names.
MAX_KIB = 760
MAX_FLOOR_INSTRUCTIONS = 1.25
MAX_FLOOR_MEMORY = 1.25
MAX_TRUE_INSTRUCTIONS_DYNAMIC = 1.15

PROGRAMS = ("paycalc", "themecue", "greeter")
INPUT = "500\n"
PEAK_RUNS = 101
# What callgrind and /usr/bin/time write of a program that a signal killed.
KILLED = re.compile(r"terminat(ing|ed) .*signal")


class Stop(Exception):
    """A refusal: its one-line message, and what the failing tool said, if anything."""

    def __init__(self, message, said=""):
        super().__init__(message)
        self.said = said


def run(*command):
    """COMMAND's standard output; Stop with what it said when it fails."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError as error:
        raise Stop(f"cannot run {command[0]}: {error.strerror}") from None
    if done.returncode != 0:
        raise Stop(f"{shlex.join(command)} failed (exit status {done.returncode})", done.stderr.strip())
    return done.stdout


def tools(check):
    """The tools' paths, by name; Stop naming every one missing with the package that has it."""
    # Found on the caller's PATH: the tools run with an empty environment, PATH too.
    wanted = {"valgrind": "valgrind", "readelf": "binutils", "strip": "binutils", "/usr/bin/time": "time"}
    if not check:
        wanted["hyperfine"] = "hyperfine"
    found = {name: shutil.which(name) for name in wanted}
    missing = [f"{name} ({package})" for name, package in wanted.items() if not found[name]]
    if missing:
        raise Stop(f"missing: {' '.join(missing)}; install the packages named in brackets (apt-get install ...)")
    return found


def floor(build_dir):
    """The floor's executable: built here in a CMake build folder, else as the folder has it."""
    path = build_dir / "bench" / "startup_floor"
    if (build_dir / "CMakeCache.txt").is_file():
        if not shutil.which("cmake"):
            raise Stop("missing: cmake (cmake); install the packages named in brackets (apt-get install ...)")
        run("cmake", "--build", str(build_dir), "--target", "startup_floor")
    elif not os.access(path, os.X_OK):
        raise Stop(f"{path} not found, and {build_dir} is no CMake build folder to build it in")
    return path


class Runs:
    """Runs of the stripped copies in WORK, each reading the same input, with an empty
    environment: start-up reads the environment, so a caller's larger one would add to every
    count, and to the floor's most of all in proportion."""

    def __init__(self, work, found):
        self.input = work / "input"
        self.input.write_text(INPUT, encoding="ascii")
        self.tools = found

    def tool(self, *command):
        """(exit status, what COMMAND wrote on standard error) of the tool run on a program."""
        with self.input.open("rb") as given:
            done = subprocess.run(command, stdin=given, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  env={}, check=False)
        return done.returncode, done.stderr.decode(errors="replace").rstrip("\n")

    def own_status(self, program):
        """PROGRAM's exit status run alone, which valgrind and time pass on."""
        return self.tool(str(program.copy))[0]

    def instructions(self, program):
        status, report = self.tool(self.tools["valgrind"], "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                   str(program.copy))
        if KILLED.search(report):
            crashed(program, report)
        counts = [match.group(1) for match in re.finditer(r"Collected : *(\S*)", report)]
        return measured(program, "valgrind", status, self.own_status(program), "\n".join(counts), report)

    def peak_kib(self, program):
        """The median of PEAK_RUNS peaks. Peak memory counts the pages of the executable that a
        run maps, and the kernel maps more of them at each fault the larger the page-cache
        blocks that hold the file, which depend on how the file was written (by the linker,
        strip or cp): write the file out, drop it from the page cache and read it back whole
        in 128 KiB reads, as cat reads (reads of 1 MiB left it mapping less, and less evenly), so that
        every command starts from the same warm cache. It still varies from run to run
        (address-space randomisation), hence the median."""
        with program.copy.open("rb") as file:
            os.fsync(file.fileno())
            os.posix_fadvise(file.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
            while file.read(1 << 17):
                pass
        own = self.own_status(program)
        peaks = []
        for _ in range(PEAK_RUNS):
            status, report = self.tool(self.tools["/usr/bin/time"], "-f", "%M", str(program.copy))
            if KILLED.search(report):
                crashed(program, report)
            peaks.append(measured(program, "/usr/bin/time", status, own, report.rpartition("\n")[2], report))
        return sorted(peaks)[PEAK_RUNS // 2]

    def median_seconds(self, program, work):
        """hyperfine's median: the program reads the same input through a shell redirection,
        whose start-up hyperfine subtracts."""
        exported = work / "hyperfine.json"
        command = f"{shlex.quote(str(program.copy))} < {shlex.quote(str(self.input))}"
        done = subprocess.run([self.tools["hyperfine"], "--style", "none", "--warmup", "50", "--runs", "1000",
                               "-i", "--export-json", str(exported), command],
                              capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise Stop(f"hyperfine failed to time {program.name}:", (done.stdout + done.stderr).strip())
        try:
            median = json.loads(exported.read_text(encoding="utf-8"))["results"][0]["median"]
        except (OSError, ValueError, KeyError, IndexError, TypeError) as error:
            raise Stop(f"hyperfine wrote no median time of {program.name}: {error}") from None
        if isinstance(median, bool) or not isinstance(median, (int, float)) or not math.isfinite(median) \
                or median <= 0:
            raise Stop(f"hyperfine wrote no median time of {program.name}: '{median}'")
        return float(median)


def crashed(program, report):
    """A program killed by a signal has crashed: nothing it did is a measurement. (An exit status
    cannot tell: paycalc's own is 200.)"""
    raise Stop(f"{program.built} crashed with input {INPUT.strip()}:", report)


def measured(program, tool, status, own, value, report):
    """VALUE as a count. A tool measured a run when it exited as the program does alone and
    wrote a number: a tool that failed writes none, and an empty count or peak read as 0 would
    be far under a limit."""
    if status == own and re.fullmatch(r"[0-9]+", value) and int(value) > 0:
        return int(value)
    raise Stop(f"{tool} did not measure {program.name}: exit status {status} (the program's own: {own}), "
               f"read as a positive number: '{value}'. It said:", report)


class Program:
    def __init__(self, name, built, work):
        self.name, self.built, self.copy = name, built, work / name


def elf(path, what):
    """readelf's lines of PATH's WHAT (--segments, --dynamic), split into words."""
    return [line.split() for line in run("readelf", "--wide", what, str(path)).splitlines()]


def is_dynamic(path):
    """Whether PATH asks for an interpreter: a program header of type INTERP."""
    return any(words[:1] == ["INTERP"] for words in elf(path, "--segments"))


def needed(path):
    """The shared libraries PATH needs: its dynamic section's NEEDED entries, in order."""
    # 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]
    return [words[-1].removeprefix("[").removesuffix("]") for words in elf(path, "--dynamic")
            if words[1:2] == ["(NEEDED)"]]


def verdict(linking, program, figures, true, floor_figures):
    """What PROGRAM exceeds, each limit as ' what>limit'."""
    instructions, peak, kib = figures
    over = ""
    if linking == "static" and instructions / floor_figures[0] > MAX_FLOOR_INSTRUCTIONS:
        over += f" instructions>{MAX_FLOOR_INSTRUCTIONS}x floor"
    if linking == "static" and peak / floor_figures[1] > MAX_FLOOR_MEMORY:
        over += f" memory>{MAX_FLOOR_MEMORY}x floor"
    if kib > MAX_KIB:
        over += f" size>{MAX_KIB}KiB"
    if linking == "dynamic" and instructions / true[0] > MAX_TRUE_INSTRUCTIONS_DYNAMIC:
        over += f" instructions>{MAX_TRUE_INSTRUCTIONS_DYNAMIC}x true"
    if linking == "dynamic":
        libraries = needed(program.copy)
        if libraries != ["libc.so.6"]:
            over += f" needs: {' '.join(libraries)}"
    return over


def machine():
    with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
        model = next((line.partition(":")[2].strip() for line in cpuinfo if line.startswith("model name")), "")
    system = os.uname()
    return f"{len(os.sched_getaffinity(0))} cores, {model}, {system.sysname} {system.release}"


def main():
    parser = argparse.ArgumentParser(prog="startup", allow_abbrev=False, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="the start-up gate: no timing")
    parser.add_argument("build_dir", metavar="BUILD_DIR", nargs="?", type=Path, default=Path("build/static"))
    options = parser.parse_args()
    # The table's head shows before a refusal on standard error does.
    sys.stdout.reconfigure(line_buffering=True)
    try:
        return gate(options.build_dir, options.check)
    except Stop as stop:
        print(f"startup: {stop}", file=sys.stderr)
        if stop.said:
            print(stop.said, file=sys.stderr)
        return 1


def gate(build_dir, check):
    found = tools(check)
    for name in PROGRAMS:
        if not os.access(build_dir / name / name, os.X_OK):
            raise Stop(f"{build_dir / name / name} not found; build first")
    built = {"true": Path("/bin/true"), "floor": floor(build_dir)}
    built.update((name, build_dir / name / name) for name in PROGRAMS)

    with tempfile.TemporaryDirectory(prefix="startup.") as folder:
        work = Path(folder)
        runs = Runs(work, found)
        programs = [Program(name, path, work) for name, path in built.items()]
        for program in programs:
            run(found["strip"], "-o", str(program.copy), str(program.built))

        print(f"Machine: {machine()}")
        linking = "dynamic" if is_dynamic(programs[2].copy) else "static"
        print(f"Build:   {build_dir}, {linking} executables")
        print()
        if check:
            print("%-9s %12s %6s %6s %9s %6s %6s %8s"
                  % ("program", "instructions", "floor", "true", "peak RSS", "floor", "true", "size"))
        else:
            print("%-9s %12s %6s %6s %11s %6s %6s %9s %6s %6s %8s"
                  % ("program", "instructions", "floor", "true", "median wall", "floor", "true", "peak RSS",
                     "floor", "true", "size"))
        figures, walls = [], []
        for program in programs:
            figures.append((runs.instructions(program), runs.peak_kib(program), program.copy.stat().st_size // 1024))
            walls.append(0.0 if check else runs.median_seconds(program, work))

        true, floor_figures = figures[0], figures[1]
        over = False
        for index, program in enumerate(programs):
            instructions, peak, kib = figures[index]
            limits = verdict(linking, program, figures[index], true, floor_figures) if index >= 2 else ""
            over = over or bool(limits)
            if check:
                print("%-9s %12d %6.2f %6.2f %5d KiB %6.2f %6.2f %4d KiB%s"
                      % (program.name, instructions, instructions / floor_figures[0], instructions / true[0],
                         peak, peak / floor_figures[1], peak / true[1], kib,
                         f"  TOO COSTLY:{limits}" if limits else ""))
            else:
                wall = walls[index]
                print("%-9s %12d %6.2f %6.2f %8.0f us %6.2f %6.2f %5d KiB %6.2f %6.2f %4d KiB%s"
                      % (program.name, instructions, instructions / floor_figures[0], instructions / true[0],
                         wall * 1e6, wall / walls[1], wall / walls[0], peak, peak / floor_figures[1],
                         peak / true[1], kib, f"  over a limit:{limits}" if limits else ""))
    if check and over:
        raise Stop("a program exceeds a start-up limit (see above)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
